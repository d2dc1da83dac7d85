#include "report.hpp"

#include "printable.hpp"

namespace parmconv::all {
namespace {

// How an outcome is shown: its word in JSON, its words in a line, and where it is counted.
struct Shown {
    const char* word;
    const char* text;
    std::size_t Counts::*count;
};

Shown shown(Outcome outcome) {
    switch (outcome) {
        case Outcome::converted:
            return {"converted", "converted", &Counts::converted};
        case Outcome::compatible:
            return {"compatible", "already compatible", &Counts::compatible};
        case Outcome::would_convert:
            return {"would-convert", "would convert", &Counts::would_convert};
        case Outcome::failed:
            break;
    }
    return {"failed", "failed", &Counts::failed};
}

// A JSON field ', "NAME": VALUE', the value as a JSON string.
std::string field(const char* name, std::string_view value) {
    return std::string(", \"") + name + "\": " + json_string(value);
}

}  // namespace

std::string result_line(std::string_view directory, const ParmFile& file, const RunResult& result,
                        bool json, Counts& counts) {
    const Shown how = shown(result.outcome);
    ++(counts.*how.count);
    const bool failed = result.outcome == Outcome::failed;
    const char* found = file.name_count == 1 ? file.names[0].data() : nullptr;
    if (json) {
        std::string line = "{\"directory\": " + json_string(directory) + field("outcome", how.word);
        if (found != nullptr) {
            line += field("file", found);
        }
        if (failed) {
            line += field("reason", failure_text(file, result.fault).data());
        }
        if (file.left_behind.kind != Leftover::none) {
            line += field("left_behind", file.left_behind.name.data());
        }
        if (result.unsynced) {
            line += field("warning", unsynced_text(file, result.unsynced).data());
        }
        return line + "}\n";
    }
    std::string line = printable_text(directory, backslash_separates) + ": " + how.text;
    if (failed) {
        line += std::string(": ") + failure_text(file, result.fault).data();
    }
    if (file.left_behind.kind != Leftover::none) {
        line += std::string("; ") + left_behind_text(file).data();
    }
    if (result.unsynced) {
        line += std::string("; ") + unsynced_text(file, result.unsynced).data();
    }
    return line + "\n";
}

std::string walk_failure_line(std::string_view directory, const Fault& fault, bool json,
                              Counts& counts) {
    ++counts.failed;
    const std::string reason = fault_text(fault).data();
    if (json) {
        return "{\"directory\": " + json_string(directory) + field("outcome", "failed") +
               field("reason", reason) + "}\n";
    }
    return printable_text(directory, backslash_separates) + ": failed: " + reason + "\n";
}

std::string summary(const Counts& counts, bool check, const std::vector<std::string>& roots) {
    const std::size_t total = counts.installations();
    if (total == 0) {
        std::string text = "no installation found under ";
        for (std::size_t k = 0; k < roots.size(); ++k) {
            text += (k == 0 ? "" : ", ") + printable_text(roots[k], backslash_separates);
        }
        return text;
    }
    std::string text =
        std::to_string(total) + (total == 1 ? " installation: " : " installations: ");
    if (check) {
        text += std::to_string(counts.would_convert) + " would convert, ";
    } else {
        text += std::to_string(counts.converted) + " converted, ";
    }
    return text + std::to_string(counts.compatible) + " already compatible, " +
           std::to_string(counts.failed) + " failed";
}

}  // namespace parmconv::all
