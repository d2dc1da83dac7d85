// What the Windows end-to-end suites share: a scratch directory, the built parmconv.exe run
// there, and what a run must leave.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "parm_bytes.hpp"
#include "program.hpp"

namespace test {

// Standard output is in text mode: the messages end with the platform's line end.
inline const std::string converted_message =
    "OK. You're in business. The Parm file is now compatible.\r\n";
inline const std::string compatible_message = "The Parm file is already compatible.\r\n";
inline const std::string failure_message = "Unable to open Parm file ";
inline const std::string line_end = "\r\n";

std::filesystem::path program();  // parmconv.exe
// parmconv-all.exe, then the arguments given
std::vector<std::wstring> parmconv_all(const std::vector<std::wstring>& args);
std::filesystem::path helper();  // the other program of the tests
Bytes sample();
Bytes sample_converted();  // the shipped sample's new layout, made apart from the program

// What a listing, the attributes, the times and the bytes tell of one directory entry.
struct EntryState {
    DWORD attributes;
    std::uint64_t creation;
    std::uint64_t last_write;
    Bytes content;  // of a file
    friend bool operator==(const EntryState&, const EntryState&) = default;
};
std::map<std::wstring, EntryState> snapshot(const std::filesystem::path& dir);

class ConversionRun : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] std::filesystem::path at(const std::wstring& name) const { return work_ / name; }
    void put(const std::wstring& name, const Bytes& bytes) const;
    [[nodiscard]] Outcome convert(std::vector<std::wstring> args = {}, Launch launch = {}) const;

    std::filesystem::path work_;
};

std::vector<std::wstring> listing(const std::filesystem::path& dir);

}  // namespace test

#include "expectations.hpp"
