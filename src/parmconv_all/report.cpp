/*
 * Words the report: result_line and walk_line each turn one event into a ReportLine, which tells
 * it both as a line for people and as a JSON object, and add it to the Counts they are given.
 * summary reads those counts, and journal_begun and journal_ended make the JSON lines that frame a
 * run in the journal. Nothing here locks; Output's print functions hold their lock while a line is
 * made from the shared counts.
 */
#include "report.hpp"

#include <array>
#include <cstdio>

#include "printable.hpp"

namespace parmconv::all {
namespace {

// How an outcome is shown: its word in JSON, its words in a line, and where it is counted.
struct Shown {
    const char* word;
    const char* text;
    // A pointer to a member of Counts, so result_line can add one without a second switch over the
    // outcomes.
    std::size_t Counts::*count;
};

Shown shown(Outcome outcome) {
    // An outcome with no case of its own comes out as failed, so a new one needs a case here to be
    // worded and counted as itself.
    switch (outcome) {
        case Outcome::converted:
            return {"converted", "converted", &Counts::converted};
        case Outcome::compatible:
            return {"compatible", "already compatible", &Counts::compatible};
        case Outcome::would_convert:
            return {"would-convert", "would convert", &Counts::would_convert};
        case Outcome::restored:
            return {"restored", "restored", &Counts::restored};
        case Outcome::would_restore:
            return {"would-restore", "would restore", &Counts::would_restore};
        case Outcome::no_backup:
            return {"no-backup", "no backup to restore", &Counts::no_backup};
        case Outcome::same_file:
            return {"same-file", "the same Parm file as", &Counts::same_file};
        case Outcome::failed:
            break;
    }
    return {"failed", "failed", &Counts::failed};
}

// A JSON field ', "NAME": VALUE', the value as a JSON string.
std::string field(const char* name, std::string_view value) {
    // The comma comes first, so a field can only follow another one in its object. The name goes
    // in unescaped and must be plain text.
    return std::string(", \"") + name + "\": " + json_string(value);
}

// A line as parmconv-all prints it, or as a JSON object that holds it too.
struct Line {
    std::string text;  // the line for people, without its line end
    std::string json;  // the JSON fields after the directory and the outcome
};

ReportLine finished(const Line& line, std::string_view directory, const char* word) {
    // The JSON repeats the text without its line end: {"directory": "/a", "outcome": "compatible",
    // "line": "/a: already compatible"}.
    return {line.text + "\n", "{\"directory\": " + json_string(directory) + field("outcome", word) +
                                  line.json + field("line", line.text) + "}\n"};
}

}  // namespace

ReportLine result_line(std::string_view directory, const RunResult& result, Counts& counts) {
    const FileFindings& file = result.file;
    const Shown how = shown(result.outcome);
    // Counted once per call, so a second call for the same result would count it twice.
    ++(counts.*how.count);
    Line line{printable_text(directory, backslash_separates) + ": " + how.text, ""};
    // With no name or several there is no single file to tell of, and the field is left out.
    if (file.name_count == 1) {
        line.json += field("file", file.names[0].data());
    }
    // Adds one remark to both forms at once: text is worded for people, value is what a program
    // reads. It copies both, so a caller may pass data() of a temporary.
    const auto note = [&](const char* name, std::string_view text, std::string_view value) {
        line.text += "; ";
        line.text += text;
        line.json += field(name, value);
    };
    // The words for this outcome end in "as", and the other path completes them: "/b: the same
    // Parm file as /a".
    if (result.outcome == Outcome::same_file) {
        line.text += ' ';
        line.text += printable_text(file.same_as, backslash_separates);
        line.json += field("same_as", file.same_as);
    }
    if (result.outcome == Outcome::failed) {
        const Message reason = failure_text(file, result.fault);
        line.text += std::string(": ") + reason.data();
        line.json += field("reason", reason.data());
    }
    // The text becomes "; backed up as NAME" or "; from NAME", while the JSON holds the name
    // alone. With any other outcome the backup is not named here.
    if (file.backup[0] != '\0' &&
        (result.outcome == Outcome::converted || result.outcome == Outcome::restored)) {
        std::string text = result.outcome == Outcome::converted ? "backed up as " : "from ";
        text += printable(file.backup.data()).data();
        note("backup", text, file.backup.data());
    }
    if (result.short_file) {
        const Message text = short_file_text(file);
        note("warning", text.data(), text.data());
    }
    if (file.earlier_new_file[0] != '\0') {
        note("leftover", earlier_new_file_text(file).data(), file.earlier_new_file.data());
    }
    if (file.left_behind.kind != LeftBehind::none) {
        note("left_behind", left_behind_text(file).data(), file.left_behind.name.data());
    }
    if (file.backup_left) {
        note("backup_left_behind", backup_left_text(file).data(), file.backup.data());
    }
    // A failed result says nothing of an interrupted run, even where the flag is set.
    if (file.finished_interrupted && result.outcome != Outcome::failed) {
        note("interrupted_run",
             result.previewed ? "would finish an interrupted run" : "finished an interrupted run",
             result.previewed ? "would-finish" : "finished");
    }
    if (result.unsynced) {
        const Message text = unsynced_text(file, result);
        note("unsynced", text.data(), text.data());
    }
    return finished(line, directory, how.word);
}

ReportLine walk_line(const WalkStep& step, Counts& counts) {
    // True for a directory that was not entered; every other kind of step is counted and worded as
    // not searched.
    const bool searched = step.kind == WalkStep::Kind::not_entered;
    ++(searched ? counts.not_entered : counts.not_searched);
    const std::string reason = fault_text(step.why).data();
    const Line line{printable_text(step.path, backslash_separates) +
                        (searched ? ": not entered: " : ": not searched: ") + reason,
                    field("reason", reason)};
    return finished(line, step.path, searched ? "not-entered" : "not-searched");
}

namespace {

// "1 directory", "3 directories".
std::string counted(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "1990 converted, 7 already compatible, 3 failed", in the task's words.
std::string outcomes(const Counts& counts, Task task) {
    // Zeros are shown too, so a task's wording keeps its shape whatever the counts. Installations
    // that share a Parm file are left to summary.
    switch (task) {
        case Task::convert:
            return std::to_string(counts.converted) + " converted, " +
                   std::to_string(counts.compatible) + " already compatible, " +
                   std::to_string(counts.failed) + " failed";
        case Task::check:
            return std::to_string(counts.would_convert) + " would convert, " +
                   std::to_string(counts.compatible) + " already compatible, " +
                   std::to_string(counts.failed) + " failed";
        case Task::restore:
            return std::to_string(counts.restored) + " restored, " +
                   std::to_string(counts.no_backup) + " with no backup, " +
                   std::to_string(counts.failed) + " failed";
        case Task::check_restore:
            break;
    }
    return std::to_string(counts.would_restore) + " would restore, " +
           std::to_string(counts.no_backup) + " with no backup, " + std::to_string(counts.failed) +
           " failed";
}

}  // namespace

std::string summary(const Counts& counts, Task task, const std::vector<std::string>& roots) {
    std::string text;
    // The roots are read only here, when no installation was counted.
    if (counts.installations() == 0) {
        text = "no installation found under ";
        for (std::size_t k = 0; k < roots.size(); ++k) {
            text += (k == 0 ? "" : ", ") + printable_text(roots[k], backslash_separates);
        }
    } else {
        text = counted(counts.installations(), "installation", "installations") + ": " +
               outcomes(counts, task);
    }
    // Unlike the outcomes, these parts appear only when their count is not zero: "1 installation:
    // 1 converted, 0 already compatible, 0 failed; 2 directories could not be searched".
    if (counts.not_searched != 0) {
        text += "; " + counted(counts.not_searched, "directory", "directories") +
                " could not be searched";
    }
    if (counts.not_entered != 0) {
        text += "; " + counted(counts.not_entered, "directory", "directories") + " not entered";
    }
    if (counts.same_file != 0) {
        text += "; " + counted(counts.same_file, "installation", "installations") +
                " with the Parm file of another";
    }
    return text;
}

std::string utc_time(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(when);
    // floor goes down even before 1970, so seconds - day is never negative: 3661 s after the epoch
    // gives day 0 and 01:01:01, and 1 s before it gives the previous day and 23:59:59.
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    // A year of four digits needs 20 characters and the ending null; snprintf would cut a longer
    // text rather than write past the array.
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text.data();
}

std::string journal_begun(std::chrono::system_clock::time_point when, std::string_view version,
                          Task task) {
    // Indexed by the number of the Task, so the words must stand in the order of its enumerators;
    // at throws for a number past the last word.
    const std::array<const char*, 4> words{"convert", "check", "restore", "check-restore"};
    return std::string(R"({"journal": "begun")") + field("time", utc_time(when)) +
           field("version", version) + field("task", words.at(static_cast<std::size_t>(task))) +
           "}\n";
}

std::string journal_ended(std::chrono::system_clock::time_point when, std::string_view summary) {
    // Output::finish passes the same summary that it writes to standard error, so the journal and
    // the terminal agree.
    return std::string(R"({"journal": "ended")") + field("time", utc_time(when)) +
           field("summary", summary) + "}\n";
}

}  // namespace parmconv::all
