// The texts that tell how a run of an installation went, shared by parmconv and parmconv-all.

#include <string>

#include "conversion_run.hpp"
#include "parm_layout.hpp"

namespace parmconv {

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
