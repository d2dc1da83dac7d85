// What went wrong, as a value carried up to the one place that prints it, and its one text.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace parmconv {

// A name in a directory, NUL-ended: the Parm file's, a link's, or the new file's.
using EntryName = std::array<char, 256>;

// A message's text, one line, NUL-ended, every name in it escaped.
using Message = std::array<char, 4096>;

// What went wrong: "WHAT SUBJECT: REASON", each part there only when it is known.
struct Fault {
    const char* what = nullptr;  // what could not be done, or what is wrong
    EntryName subject{};         // the entry concerned, when it is not the Parm file itself
    const char* why = nullptr;   // the reason, when it is not the system's
    std::error_code code;        // the system's reason

    // What is wrong, with a reason of its own or none: "not a regular file".
    [[nodiscard]] static Fault said(const char* what, const char* why = nullptr) {
        Fault fault;
        fault.what = what;
        fault.why = why;
        return fault;
    }

    // What could not be done (or nothing more), and the system's reason.
    [[nodiscard]] static Fault system(const char* what, std::error_code code) {
        Fault fault;
        fault.what = what;
        fault.code = code;
        return fault;
    }

    // The same fault, about an entry other than the Parm file itself.
    [[nodiscard]] Fault about(std::string_view entry) const {
        Fault fault = *this;
        fault.subject = {};
        entry.substr(0, fault.subject.size() - 1).copy(fault.subject.data(), fault.subject.size());
        return fault;
    }

    explicit operator bool() const {
        return what != nullptr || why != nullptr || static_cast<bool>(code);
    }
};

// Builds a message from its parts, cut where it would not fit.
class MessageWriter {
  public:
    MessageWriter& operator<<(std::string_view part);
    [[nodiscard]] const Message& text() const { return text_; }

  private:
    Message text_{};
    std::size_t at_ = 0;
};

// "WHAT SUBJECT: REASON", the subject escaped; the reason is the fault's own, else the system's.
[[nodiscard]] Message fault_text(const Fault& fault);

}  // namespace parmconv
