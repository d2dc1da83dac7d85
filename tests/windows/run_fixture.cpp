/*
 * Makes a scratch directory for a test, puts input files in it, runs the converter there and
 * records what the directory holds. SetUp sets work_ before put and convert use it, and TearDown
 * deletes it. The programs and samples are found from test_directory(), so they depend on the
 * build's layout.
 */
#include "run_fixture.hpp"

#include <algorithm>
#include <random>

namespace test {

namespace fs = std::filesystem;

fs::path program() {
    return test_directory().parent_path().parent_path() / "parmconv.exe";
}

std::vector<std::wstring> parmconv_all(const std::vector<std::wstring>& args) {
    std::vector<std::wstring> argv{(program().parent_path() / "parmconv-all.exe").wstring()};
    for (const std::wstring& arg : args) {
        argv.push_back(arg);
    }
    return argv;
}

fs::path helper() {
    return test_directory() / "parmconv_test_helper.exe";
}

Bytes sample() {
    return read_bytes(test_directory() / "calparm.dat");
}

Bytes sample_converted() {
    return read_bytes(test_directory() / "calparm.dat.converted");
}

namespace {

std::uint64_t joined(const FILETIME& time) {
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and low 5
    // give 4294967301.
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32U) | time.dwLowDateTime;
}

}  // namespace

// Keyed by name, so two snapshots compare equal whatever order the entries were listed in.
// Subdirectories are not entered, and their content stays empty.
std::map<std::wstring, EntryState> snapshot(const fs::path& dir) {
    std::map<std::wstring, EntryState> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        EXPECT_NE(GetFileAttributesExW(entry.path().c_str(), GetFileExInfoStandard, &data), 0);
        EntryState state{
            data.dwFileAttributes, joined(data.ftCreationTime), joined(data.ftLastWriteTime), {}};
        if (entry.is_regular_file()) {
            state.content = read_bytes(entry.path());
        }
        entries.emplace(entry.path().filename().wstring(), state);
    }
    return entries;
}

std::vector<std::wstring> listing(const fs::path& dir) {
    std::vector<std::wstring> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().wstring());
    }
    // The iterator's order is unspecified; sorting lets a test compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

void ConversionRun::SetUp() {
    std::random_device random;
    work_ = fs::temp_directory_path() / ("parmconv-test-" + std::to_string(random()));
    fs::create_directories(work_);
}

void ConversionRun::TearDown() {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(work_)) {
        // Windows refuses to delete a read-only file, so attributes are reset before the removal.
        SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::error_code ignored;
    fs::remove_all(work_, ignored);
}

void ConversionRun::put(const std::wstring& name, const Bytes& bytes) const {
    write_bytes(at(name), bytes);
}

Outcome ConversionRun::convert(std::vector<std::wstring> args, Launch launch) const {
    // Replaces the caller's argv and directory; only the stream settings of launch are kept.
    launch.argv = {program().wstring()};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.directory = work_;
    return run(launch);
}

}  // namespace test
