#include "conversion_run.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "parm_layout.hpp"

namespace parmconv {

RunResult convert_parm_file(const ParmDirectory& directory, bool check_only, ParmFile& file,
                            ParmWorkspace& space) {
    RunResult result;
    FileHead head{};
    if ((result.fault = read_old_parm_file(directory, file, head, space))) {
        release_parm_file(file);
        return result;
    }
    const std::span<const std::byte> read = std::span(head).first(file.head_count);
    if (is_new_layout(read, file.size)) {
        result.outcome = Outcome::compatible;
    } else if (check_only) {
        result.outcome = Outcome::would_convert;
    } else {
        ParmImage image{};
        load_old_layout(image, read);
        convert_parm_image(image);
        result.fault = write_new_parm_file(file, new_layout_parts(image), space);
        if (!result.fault) {
            result.outcome = Outcome::converted;
            // The new layout is in place; only its surviving a crash is in doubt.
            result.unsynced = sync_parm_directory(file);
        }
    }
    release_parm_file(file);
    return result;
}

PrintableName file_name(const ParmFile& file) {
    return printable(file.name_count == 1 ? file.names[0].data() : parm_file_name.data());
}

Message failure_text(const ParmFile& file, const Fault& fault) {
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

Message left_behind_text(const ParmFile& file) {
    MessageWriter out;
    const LeftBehind& left = file.left_behind;
    const PrintableName name = printable(left.name.data());
    switch (left.kind) {
        case Leftover::none:
            break;
        case Leftover::new_file:
        case Leftover::old_file:
            out << file_name(file).data() << ": cannot remove the "
                << (left.kind == Leftover::new_file ? "new" : "old") << " file " << name.data()
                << ", which is left behind: " << left.code.message();
            break;
        case Leftover::changed_old_file:
            out << file_name(file).data()
                << ": the name holds the new layout, and the old file, with another program's "
                   "changes, is kept as "
                << name.data();
            break;
    }
    return out.text();
}

Message unsynced_text(const ParmFile& file, const Fault& unsynced) {
    MessageWriter out;
    out << file_name(file).data() << ": warning: converted, but " << fault_text(unsynced).data();
    return out.text();
}

}  // namespace parmconv
