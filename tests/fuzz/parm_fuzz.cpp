// Fuzz target: the conversion of any old layout, and the reading of a Parm file of any length
// and content, with the choice between the layouts. The conversion is checked against the
// tests' own reading of the layouts' table (parm_bytes.hpp), the choice against the offsets
// written out here.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "parm_bytes.hpp"
#include "parm_file.hpp"
#include "parm_layout.hpp"

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The first 197 bytes of the input, zero-filled: what the program reads from it.
std::array<unsigned char, 197> old_layout_of(const uint8_t* data, std::size_t size) {
    std::array<unsigned char, 197> old{};
    std::memcpy(old.data(), data, std::min(size, old.size()));
    return old;
}

void check_conversion(const std::array<unsigned char, 197>& old) {
    parmconv::ParmImage image{};
    parmconv::load_old_layout(image, std::as_bytes(std::span(old)));
    parmconv::convert_parm_image(image);
    std::array<unsigned char, 342> out{};
    std::size_t at = 0;
    for (const std::span<const std::byte> part : parmconv::new_layout_parts(image)) {
        require(at + part.size() <= out.size(), "new layout longer than 342 bytes");
        std::memcpy(out.data() + at, part.data(), part.size());
        at += part.size();
    }
    require(at == 342, "new layout is not 342 bytes");
    const test::Bytes expected = test::expected_conversion({old.begin(), old.end()});
    require(std::equal(out.begin(), out.end(), expected.begin(), expected.end()),
            "not the conversion that the layouts' table gives");
}

// Whether the bytes start with the new layout's exact form, by its offsets: seven entries of 31
// bytes, each a text ended by a NUL and zero after it, the last one empty, and '$' at 287.
bool has_new_form(const uint8_t* data, std::size_t size) {
    if (size < 342) {
        return false;
    }
    for (std::size_t k = 0; k < 7; ++k) {
        const uint8_t* entry = data + 31 * k;
        const uint8_t* nul = k == 6 ? entry : std::find(entry, entry + 31, 0);
        if (nul == entry + 31 || std::any_of(nul, entry + 31, [](uint8_t b) { return b != 0; })) {
            return false;
        }
    }
    return data[287] == '$';
}

void check_reading(const uint8_t* data, std::size_t size,
                   const std::array<unsigned char, 197>& old) {
    std::FILE* file = std::fopen("calparm.dat", "wb");
    require(file != nullptr, "cannot write the scratch file");
    require(size == 0 || std::fwrite(data, size, 1, file) == 1, "cannot write the scratch file");
    require(std::fclose(file) == 0, "cannot write the scratch file");

    static parmconv::ParmWorkspace space;
    parmconv::ParmFile parm;
    parmconv::FileHead head{};
    parmconv::ParmDirectory here;
    require(!parmconv::open_current_directory(here), "cannot open the current directory");
    const parmconv::Fault fault = parmconv::read_old_parm_file(here, {}, parm, head, space);
    parmconv::release_parm_file(parm);

    require(!fault, "reading a plain file failed");
    require(std::string(parm.names[0].data()) == "calparm.dat", "wrong name");
    require(parm.size == size, "wrong size");
    require(parm.head_count == std::min<std::size_t>(size, 342), "not the first 342 bytes read");
    require(std::memcmp(head.data(), data, parm.head_count) == 0, "not the file's first bytes");

    const std::span<const std::byte> read = std::span(head).first(parm.head_count);
    const bool compatible = parmconv::is_new_layout(read, size);
    require(compatible == (size == 342 || (size > 342 && has_new_form(data, size))),
            "layout taken by anything but the size and the new layout's form");

    parmconv::ParmImage image{};
    parmconv::load_old_layout(image, read);
    std::array<unsigned char, 197> loaded{};
    std::size_t at = 0;
    for (const std::span<std::byte> part : parmconv::old_layout_parts(image)) {
        std::memcpy(loaded.data() + at, part.data(), part.size());
        at += part.size();
    }
    require(loaded == old, "not the first 197 bytes, zero-filled");
}

}  // namespace

namespace {

std::array<char, 4096> scratch_dir{};
int scratch_fd = -1;
int home_fd = -1;

void remove_scratch_dir() {
    unlinkat(scratch_fd, "calparm.dat", 0);
    rmdir(scratch_dir.data());
}

}  // namespace

// The Parm file is read from the current directory: each input is tried in a scratch directory
// of the target's own, removed at exit, and the fuzzer's own paths stay as it was given them.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    const char* tmp = std::getenv("TMPDIR");
    std::snprintf(scratch_dir.data(), scratch_dir.size(), "%s/parmconv-fuzz.XXXXXX",
                  tmp != nullptr ? tmp : "/tmp");
    require(mkdtemp(scratch_dir.data()) != nullptr, "no scratch directory");
    scratch_fd = open(scratch_dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(scratch_fd >= 0 && home_fd >= 0, "no scratch directory");
    std::atexit(remove_scratch_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::array<unsigned char, 197> old = old_layout_of(data, size);
    check_conversion(old);
    require(fchdir(scratch_fd) == 0, "cannot enter the scratch directory");
    check_reading(data, size, old);
    require(fchdir(home_fd) == 0, "cannot leave the scratch directory");
    return 0;
}
