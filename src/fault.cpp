/*
 * Builds one-line messages in a fixed, NUL-ended buffer and words a fault through it, leaving out
 * the parts that are not set.
 */
#include "fault.hpp"

#include <algorithm>
#include <string>

#include "printable.hpp"

namespace parmconv {

MessageWriter& MessageWriter::operator<<(std::string_view part) {
    // Holding back one byte keeps the zero-filled buffer NUL-ended; once at_ reaches 4095, further
    // parts are cut to nothing.
    part = part.substr(0, text_.size() - 1 - at_);
    std::copy(part.begin(), part.end(), text_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ += part.size();
    return *this;
}

Message fault_text(const Fault& fault) {
    MessageWriter out;
    if (fault.what != nullptr) {
        out << fault.what;
        if (fault.subject[0] != '\0') {
            out << " " << printable(fault.subject.data()).data();
        }
    }
    if (fault.why != nullptr || fault.code) {
        out << (fault.what != nullptr ? ": " : "")
            << (fault.why != nullptr ? std::string(fault.why) : fault.code.message());
    }
    return out.text();
}

}  // namespace parmconv
