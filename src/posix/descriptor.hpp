// A descriptor with one owner, who closes it when they end: handing it on is a move, so that a
// descriptor is never closed twice nor left open.
#pragma once

#include <unistd.h>

#include <utility>

namespace parmconv::posix {

class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

    // Gives the descriptor up to a caller who closes it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held, if any, and holds the one given.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace parmconv::posix
