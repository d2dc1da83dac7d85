// The walk of a tree, the same on every platform over the platform's directories
// (src/walk_directory.hpp): its order, its depth, the file system it keeps to, the directories it
// has walked and those it is in, and what it does not enter or search. A directory that another
// run holds (src/tree_lock.hpp) is not searched, and fails.

#include "tree_walk.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tree_lock.hpp"
#include "walk_directory.hpp"

namespace parmconv {
namespace {

// A directory being listed, with the length of the path to it, whether its listing showed the
// Parm file and has ended (and how, where it was cut short), and whether it has been told as an
// installation.
struct Level {
    WalkDirectory directory;
    std::size_t path_length = 0;
    bool holds_parm_file = false;
    bool ended = false;
    Fault cut_short;
    bool told = false;
};

void join(std::string& path, std::string_view name) {
    if (path.empty() || (path.back() != '/' && !(backslash_separates && path.back() == '\\'))) {
        path += backslash_separates ? '\\' : '/';
    }
    path += name;
}

}  // namespace

// The walk's state: the directories being listed, from the root down, the current path, the
// directories walked in this run, and what the last step found.
struct TreeWalk::Walker {
    explicit Walker(WalkedDirectories& shared) : directories(shared) {}

    WalkedDirectories& directories;
    bool one_file_system = false;
    std::uint64_t file_system = 0;  // the root's device
    std::vector<Level> levels;
    std::string path;
    WalkStep found;

    void not_searched(const Fault& why) {
        found = {WalkStep::Kind::not_searched, path, {}, {}, why};
    }

    void not_entered(const Fault& why) { found = {WalkStep::Kind::not_entered, path, {}, {}, why}; }

    // Starts listing a directory, known to be new to the run.
    void enter(WalkDirectory directory, std::size_t path_length) {
        if (Fault fault = directory.start_listing()) {
            not_searched(fault);
            return;
        }
        const FileId id = directory.id();
        if (directories.locked.contains(id) || !directories.mounts.one_path(id.device)) {
            directories.walked.insert(id);
        }
        Level& level = levels.emplace_back();
        level.directory = std::move(directory);
        level.path_length = path_length;
    }

    // Tells the directory listed as an installation.
    void tell_installation(Level& level) {
        ParmDirectory directory;
        if (Fault fault = level.directory.pin(directory)) {
            not_searched(fault);
            return;
        }
        found = {
            WalkStep::Kind::installation, path, std::move(directory), level.directory.id(), {}};
    }

    // Whether the directory is one on the way down to it: a bind mount of one, whose walk would
    // never end.
    [[nodiscard]] bool on_the_way(FileId id) const {
        return std::any_of(levels.begin(), levels.end(),
                           [id](const Level& level) { return level.directory.id() == id; });
    }

    // Enters the subdirectory listed last, unless it is already walked, on another file system
    // (with one_file_system) or held by another run. One that vanished since the listing is
    // passed over.
    void enter_child(const Level& parent, std::size_t parent_length) {
        WalkDirectory child;
        bool vanished = false;
        if (Fault fault = parent.directory.open_child(child, vanished)) {
            if (!vanished) {
                not_searched(fault);
            }
            return;
        }
        const FileId id = child.id();
        if (on_the_way(id)) {
            not_entered(
                Fault::said("it is a directory the walk is already in (a bind mount of it)"));
        } else if (directories.walked.contains(id) ||
                   (one_file_system && id.device != file_system)) {
            return;
        } else if (Fault held = directories.locked.contains(id) ? Fault{} : require_not_held(id)) {
            not_searched(held);
        } else {
            enter(std::move(child), parent_length);
        }
    }

    // Leaves the directory listed last.
    void leave() {
        path.resize(levels.back().path_length);
        levels.pop_back();
    }

    // Once the directory is listed whole (its subdirectories walked), tells it as an
    // installation where it holds the Parm file, so that all the listing showed of the file goes
    // with it; then says that its listing was cut short, if it was, and leaves it.
    void end_listing(Level& level) {
        if (level.holds_parm_file && !std::exchange(level.told, true)) {
            tell_installation(level);
            return;
        }
        if (level.cut_short) {
            not_searched(level.cut_short);
        }
        leave();
    }

    // Takes the next entry of the directory listed last.
    void step() {
        Level& level = levels.back();
        if (level.ended) {
            end_listing(level);
            return;
        }
        ListedEntry entry = level.directory.next();
        switch (entry.kind) {
            case ListedEntry::Kind::failed:
                level.cut_short = entry.why;
                [[fallthrough]];
            case ListedEntry::Kind::end:
                level.ended = true;
                end_listing(level);
                return;
            case ListedEntry::Kind::parm_file:
                // A directory of that name is the installation's failure.
                level.holds_parm_file = true;
                return;
            case ListedEntry::Kind::directory:
            case ListedEntry::Kind::not_entered:
                break;
        }
        const std::size_t length = path.size();
        const std::size_t depth = levels.size();
        join(path, entry.shown);
        if (entry.kind == ListedEntry::Kind::not_entered) {
            not_entered(entry.why);
        } else {
            enter_child(level, length);
        }
        if (levels.size() == depth) {  // not entered: what follows is the parent's
            path.resize(length);
        }
    }
};

TreeWalk::TreeWalk(ParmDirectory root, std::string root_path, bool one_file_system,
                   WalkedDirectories& directories)
    : walker_(std::make_unique<Walker>(directories)) {
    Walker& walker = *walker_;
    walker.one_file_system = one_file_system;
    walker.path = std::move(root_path);
    WalkDirectory top;
    if (Fault fault = top.take_root(std::move(root))) {
        walker.not_searched(fault);
        return;
    }
    walker.file_system = top.id().device;
    if (!directories.walked.contains(top.id())) {  // a root given twice, or below another
        walker.enter(std::move(top), walker.path.size());
    }
}

TreeWalk::TreeWalk(TreeWalk&& other) noexcept = default;
TreeWalk& TreeWalk::operator=(TreeWalk&& other) noexcept = default;
TreeWalk::~TreeWalk() = default;

WalkStep TreeWalk::next() {
    Walker& walker = *walker_;
    while (walker.found.kind == WalkStep::Kind::end && !walker.levels.empty()) {
        walker.step();
    }
    return std::exchange(walker.found, {});
}

}  // namespace parmconv
