// What every platform's file handling shares: choosing the Parm file among a directory's
// entries by their names.

#include "parm_file.hpp"

#include <algorithm>

namespace parmconv {

bool note_parm_file_entry(ParmFile& file, std::string_view name) {
    if (file.name_count < file.names.size()) {
        std::copy(name.begin(), name.end(), file.names.at(file.name_count).begin());
    }
    ++file.name_count;
    return name == parm_file_name;
}

Fault choose_parm_file(ParmFile& file, bool exact, const Fault& missing) {
    if (exact) {
        file.names = {};
        std::copy(parm_file_name.begin(), parm_file_name.end(), file.names[0].begin());
        file.name_count = 1;
    }
    if (file.name_count == 0) {
        return missing;
    }
    if (file.name_count > 1) {
        return Fault::said("more than one file matches its name ignoring letter case");
    }
    return {};
}

}  // namespace parmconv
