// What every platform's file handling shares: choosing the Parm file among a directory's
// entries by their names.

#include "parm_file.hpp"

#include <algorithm>

namespace parmconv {

bool note_parm_file_entry(ParmFile& file, std::string_view name) {
    // A slot holds the name and its NUL, so a name of another length is counted but not copied.
    if (file.name_count < file.names.size() && name.size() == parm_file_name.size()) {
        std::copy(name.begin(), name.end(), file.names.at(file.name_count).begin());
    }
    // Counts on past the four slots, so name_count can exceed names.size() and must not be used
    // unchecked as an index.
    ++file.name_count;
    return name == parm_file_name;
}

void note_earlier_new_file(EntryName& noted, std::string_view name) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    const std::size_t size = parm_file_name.size();
    // With an 11-character name the entry has 19: dots at 0 and 12, six random characters from 13.
    if (noted[0] != '\0' || name.size() != size + 8 || name[0] != '.' || name[size + 1] != '.' ||
        !matches_parm_file_name(name.substr(1, size)) ||
        name.substr(size + 2).find_first_not_of(alphabet) != std::string_view::npos) {
        return;
    }
    std::copy(name.begin(), name.end(), noted.begin());
}

bool claim_parm_file(ParmFile& file, const ClaimFile& claim, const std::string& place,
                     bool lasting) {
    // The empty case is tested first, as calling an empty std::function throws.
    return !claim || claim(place, lasting, file.same_as);
}

Fault choose_parm_file(ParmFile& file, bool exact, const Fault& missing) {
    if (exact) {
        // An exact match drops the other spellings noted, so CALPARM.DAT beside calparm.dat is no
        // ambiguity.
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
