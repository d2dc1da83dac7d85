// A run of an installation's Parm file, and of a batch of them: each read, and its new file
// written, then the new files of the batch made durable together, each put at its name, and the
// renames made durable together, before anything is told.

#include "conversion_run.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// An installation's run while its batch holds it: the file, from its read to its end, and how
// the run went so far.
struct Held {
    ParmFile file;
    RunResult* result = nullptr;  // the batch's
    bool placing = false;         // its new file is made, and is to be put at the name
};

// Converts the file read up to its new file, made beside it (synced alone where sync asks), or
// finds it compatible, or tells that it would convert.
void convert(std::span<const std::byte> read, const RunRequest& request, bool sync,
             ParmWorkspace& space, Held& held) {
    ParmFile& file = held.file;
    RunResult& result = *held.result;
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
        result.fault = write_new_parm_file(file, new_layout_parts(image), sync, space);
        held.placing = !result.fault;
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

// Reads the file and does what the request asks, up to the new file of a conversion, made and
// not yet placed.
void begin(const BatchRun& run, bool sync, ParmWorkspace& space, Held& held) {
    ParmFile& file = held.file;
    RunResult& result = *held.result;
    result.previewed = run.request.check_only;
    FileHead head{};
    result.fault = read_old_parm_file(*run.directory, run.request.claim, file, head, space);
    if (!file.same_as.empty()) {
        result.outcome = Outcome::same_file;
        result.fault = {};
        file.earlier_new_file =
            {};  // a new file beside it is that installation's, which converts it
    } else if (!result.fault) {
        const std::span<const std::byte> read = std::span(head).first(file.head_count);
        settle(read, run.request, file);
        if (run.request.restore) {
            restore(read, run.request, file, space, result);
        } else {
            convert(read, run.request, sync, space, held);
        }
    }
}

// Puts the new file made at the name.
void place(const RunRequest& request, ParmWorkspace& space, Held& held) {
    held.placing = false;
    held.result->fault = place_new_parm_file(held.file, request.keep_backup, space);
    if (!held.result->fault) {
        held.result->outcome = Outcome::converted;
    }
}

// Syncs each file system that holds a run for which which tells true, once, and gives each such
// run what its sync came to.
void sync_file_systems(std::vector<Held>& held, const std::function<bool(const Held&)>& which,
                       const std::function<void(Held&, const Fault&)>& give) {
    std::vector<bool> synced(held.size(), false);
    for (std::size_t k = 0; k < held.size(); ++k) {
        if (synced[k] || !which(held[k])) {
            continue;
        }
        const Fault fault = sync_file_system(held[k].file);
        for (std::size_t other = k; other < held.size(); ++other) {
            if (!synced[other] && which(held[other]) &&
                same_file_system(held[k].file, held[other].file)) {
                synced[other] = true;
                give(held[other], fault);
            }
        }
    }
}

}  // namespace

void convert_parm_files(std::span<BatchRun> batch, ParmWorkspace& space) {
    std::vector<Held> held(batch.size());
    const bool together = batch.size() > 1 && file_system_syncs_report_errors();
    for (std::size_t k = 0; k < batch.size(); ++k) {
        batch[k].result = {};
        held[k].result = &batch[k].result;
        begin(batch[k], !together, space, held[k]);
    }
    if (together) {  // the new files, before any has a name
        sync_file_systems(
            held, [](const Held& run) { return run.placing; },
            [](Held& run, const Fault& fault) {
                if (fault) {
                    run.placing = false;
                    run.result->fault = fault;
                    discard_new_parm_file(run.file);
                }
            });
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
        if (held[k].placing) {
            place(batch[k].request, space, held[k]);
        }
    }
    // The new layout is in place; only its surviving a crash is in doubt.
    const auto placed = [](const Held& run) { return run.result->outcome == Outcome::converted; };
    if (together) {
        sync_file_systems(held, placed, [](const Held& run, const Fault& fault) {
            run.result->unsynced = fault;
        });
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
        if (!together && placed(held[k])) {
            held[k].result->unsynced = sync_parm_directory(held[k].file);
        }
        release_parm_file(held[k].file);
        batch[k].result.file = static_cast<const FileFindings&>(held[k].file);
    }
}

RunResult convert_parm_file(const ParmDirectory& directory, const RunRequest& request,
                            ParmWorkspace& space) {
    BatchRun run{&directory, request, {}};
    convert_parm_files(std::span(&run, 1), space);
    return std::move(run.result);
}

}  // namespace parmconv
