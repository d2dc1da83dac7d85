// The Parm files that the installations of one run of parmconv-all hold, each by where it is (its
// directory's identity and its name there, which its replacement keeps): a file that two
// installations reach (by links) is converted by one of them, and the other says whose it is.
//
// A file reached by a link is held for the rest of the run: another installation may reach it
// later, in its own directory or by another link. Any other is let go once its installation is
// converted, so that the claims of a run over a million installations stay as few as those
// in flight: an installation whose link leads to a file converted earlier in its own directory
// finds it converted.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace parmconv {

class FileClaims {
  public:
    // Takes the file for the installation; false, with the installation that holds it in
    // taken_by, when another does.
    bool take(const std::string& place, std::string_view installation, std::string& taken_by) {
        const std::lock_guard hold(lock_);
        const auto [at, fresh] = taken_.try_emplace(place, installation);
        if (!fresh) {
            taken_by = at->second;
        }
        return fresh;
    }

    // Lets go of a file taken, once its installation's run is done with it.
    void let_go(const std::string& place) {
        const std::lock_guard hold(lock_);
        taken_.erase(place);
    }

  private:
    std::mutex lock_;
    std::map<std::string, std::string> taken_;
};

}  // namespace parmconv
