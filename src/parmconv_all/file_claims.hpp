// The Parm files that the installations of one run of parmconv-all have taken, each by where it
// is (its directory's identity and its name there, which its replacement keeps): a file that two
// installations reach (by links) is converted once, by the first.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace parmconv {

class FileClaims {
  public:
    // Takes the file for the installation; false, with the installation that took it first in
    // taken_by, when one has.
    bool take(const std::string& file, std::string_view installation, std::string& taken_by) {
        const std::lock_guard hold(lock_);
        const auto [at, fresh] = taken_.try_emplace(file, installation);
        if (!fresh) {
            taken_by = at->second;
        }
        return fresh;
    }

  private:
    std::mutex lock_;
    std::map<std::string, std::string> taken_;
};

}  // namespace parmconv
