#include "conversion_run.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "parm_layout.hpp"
#include "texts.hpp"

namespace parmconv {

namespace {

// The new layout that the old one given converts to.
ParmImage converted(std::span<const std::byte> old) {
    ParmImage image{};
    load_old_layout(image, old);
    convert_parm_image(image);
    return image;
}

// Converts the file read, or tells that it would.
void convert(std::span<const std::byte> read, const RunRequest& request, ParmFile& file,
             ParmWorkspace& space, RunResult& result) {
    result.short_file = file.size < old_layout_size;
    if (is_new_layout(read, file.size)) {
        result.outcome = Outcome::compatible;
        result.short_file = false;
    } else if (request.check_only) {
        result.fault =
            check_replaceable(file, request.keep_backup ? Replacement::conversion_keeping_backup
                                                        : Replacement::conversion);
        result.outcome = result.fault ? Outcome::failed : Outcome::would_convert;
    } else {
        const ParmImage image = converted(read);
        result.fault =
            write_new_parm_file(file, new_layout_parts(image), request.keep_backup, space);
        if (!result.fault) {
            result.outcome = Outcome::converted;
            // The new layout is in place; only its surviving a crash is in doubt.
            result.unsynced = sync_parm_directory(file);
        }
    }
}

// Whether a file (its first bytes, and its size) is exactly the conversion of another's first
// bytes.
bool is_conversion_of(std::span<const std::byte> converted_head, std::uint64_t size,
                      std::span<const std::byte> source) {
    if (size != new_layout_size || converted_head.size() != new_layout_size) {
        return false;
    }
    const ParmImage image = converted(source.first(std::min(source.size(), old_layout_size)));
    std::span<const std::byte> rest = converted_head;
    for (const std::span<const std::byte> part : new_layout_parts(image)) {
        if (!std::equal(part.begin(), part.end(), rest.begin())) {
            return false;
        }
        rest = rest.subspan(part.size());
    }
    return true;
}

// Puts the backup back over the file read, or tells that it would. What a stopped run left, it
// finishes: a backup that is a second name of the file read (a conversion stopped before the
// exchange, so the file was never converted), or one that is the conversion of the file read (a
// restore stopped after it), needs only its name removed.
void restore(std::span<const std::byte> read, const RunRequest& request, ParmFile& file,
             ParmWorkspace& space, RunResult& result) {
    FileHead backup{};
    std::size_t count = 0;
    std::uint64_t size = 0;
    BackupFound found = BackupFound::none;
    result.fault = read_parm_backup(file, backup, count, size, found);
    const std::span<const std::byte> backup_read = std::span(backup).first(count);
    if (result.fault) {
        return;
    }
    if (found == BackupFound::none) {
        result.outcome = Outcome::no_backup;
        return;
    }
    // A stopped conversion made its link of the old file only, never of the new.
    const bool old = !is_new_layout(read, file.size);
    if (found == BackupFound::file_itself && !old) {
        result.fault =
            Fault::said(text::refusing_backup, "it is the file itself").about(file.backup.data());
        return;
    }
    const bool stopped =
        found == BackupFound::file_itself || (old && is_conversion_of(backup_read, size, read));
    if (!stopped && !is_conversion_of(read, file.size, backup_read)) {
        result.fault = Fault::said("changed since it was converted");
    } else if (request.check_only) {
        result.fault = check_replaceable(file, Replacement::restore);
        result.outcome = result.fault ? Outcome::failed : Outcome::would_restore;
    } else if (!(result.fault =
                     stopped ? remove_parm_backup(file) : restore_parm_backup(file, space))) {
        result.outcome = Outcome::restored;
        result.unsynced = sync_parm_directory(file);
    }
    if (stopped && !result.fault) {
        file.finished_interrupted = true;
    }
}

// What an earlier run that was stopped left beside the file read: its new file, removed where
// it holds nothing that is not kept elsewhere (in a preview, only told).
void settle(std::span<const std::byte> read, const RunRequest& request, ParmFile& file) {
    if (file.earlier_new_file[0] == '\0') {
        return;
    }
    // A new file holds the start of the conversion of the file at the name, while that is old.
    std::array<std::byte, new_layout_size> conversion{};
    std::span<const std::byte> expected;
    if (!is_new_layout(read, file.size)) {
        const ParmImage image = converted(read);
        std::span<std::byte> rest = conversion;
        for (const std::span<const std::byte> part : new_layout_parts(image)) {
            std::copy(part.begin(), part.end(), rest.begin());
            rest = rest.subspan(part.size());
        }
        expected = conversion;
    }
    if (settle_earlier_new_file(file, expected, !request.check_only)) {
        file.finished_interrupted = true;
    }
}

}  // namespace

RunResult convert_parm_file(const ParmDirectory& directory, const RunRequest& request,
                            ParmWorkspace& space) {
    ParmFile file;
    RunResult result;
    result.previewed = request.check_only;
    FileHead head{};
    result.fault = read_old_parm_file(directory, request.claim, file, head, space);
    if (!file.same_as.empty()) {
        result.outcome = Outcome::same_file;
        result.fault = {};
        file.earlier_new_file =
            {};  // a new file beside it is that installation's, which converts it
    } else if (!result.fault) {
        const std::span<const std::byte> read = std::span(head).first(file.head_count);
        settle(read, request, file);
        if (request.restore) {
            restore(read, request, file, space, result);
        } else {
            convert(read, request, file, space, result);
        }
    }
    release_parm_file(file);
    result.file = static_cast<const FileFindings&>(file);
    return result;
}

PrintableName file_name(const FileFindings& file) {
    return printable(file.name_count == 1 ? file.names[0].data() : parm_file_name.data());
}

Message failure_text(const FileFindings& file, const Fault& fault) {
    MessageWriter out;
    out << file_name(file).data() << ": " << fault_text(fault).data();
    if (file.name_count > 1) {
        for (std::size_t k = 0; k < file.name_count && k < file.names.size(); ++k) {
            out << (k == 0 ? " (" : ", ") << printable(file.names.at(k).data()).data();
        }
        out << (file.name_count > file.names.size() ? ", ...)" : ")");
    }
    return out.text();
}

Message left_behind_text(const FileFindings& file) {
    MessageWriter out;
    const LeftBehind& left = file.left_behind;
    const PrintableName name = printable(left.name.data());
    switch (left.kind) {
        case LeftBehind::none:
            break;
        case LeftBehind::new_file:
        case LeftBehind::old_file:
        case LeftBehind::converted_file:
            out << file_name(file).data() << ": cannot remove the "
                << (left.kind == LeftBehind::new_file   ? "new"
                    : left.kind == LeftBehind::old_file ? "old"
                                                        : "converted")
                << " file " << name.data() << ", which is left behind: " << left.code.message();
            break;
        case LeftBehind::changed_old_file:
            out << file_name(file).data()
                << ": the name holds the new layout, and the old file, with another program's "
                   "changes, is kept as "
                << name.data();
            break;
        case LeftBehind::changed_converted_file:
            out << file_name(file).data()
                << ": the name holds the backup, and the converted file, with another program's "
                   "changes, is kept as "
                << name.data();
            break;
    }
    return out.text();
}

Message backup_left_text(const FileFindings& file) {
    MessageWriter out;
    if (file.backup_left) {
        out << file_name(file).data() << ": cannot remove its backup "
            << printable(file.backup.data()).data()
            << ", which is left behind: " << file.backup_left.message();
    }
    return out.text();
}

Message short_file_text(const FileFindings& file) {
    MessageWriter out;
    out << file_name(file).data() << ": warning: only " << std::to_string(file.size)
        << (file.size == 1 ? " byte" : " bytes") << ", taken as if filled up with zero bytes to "
        << std::to_string(old_layout_size);
    return out.text();
}

Message earlier_new_file_text(const FileFindings& file) {
    MessageWriter out;
    if (file.earlier_new_file[0] != '\0') {
        out << printable(file.earlier_new_file.data()).data()
            << " is beside it, left by an earlier run";
    }
    return out.text();
}

Message unsynced_text(const FileFindings& file, const RunResult& result) {
    MessageWriter out;
    out << file_name(file).data()
        << ": warning: " << (result.outcome == Outcome::restored ? "restored" : "converted")
        << ", but " << fault_text(result.unsynced).data();
    return out.text();
}

}  // namespace parmconv
