#pragma once

#include <unistd.h>

namespace VelHelper {
namespace Platform {

// A file descriptor closed when it goes out of scope; -1 holds none.
class UniqueFd
{
public:
    explicit UniqueFd(int fd = -1)
        : fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : fd(other.fd)
    {
        other.fd = -1;
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(other.fd);
            other.fd = -1;
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd; }
    bool isValid() const { return fd >= 0; }
    // Hands the descriptor over to the caller, who closes it.
    int release()
    {
        const int held = fd;
        fd = -1;
        return held;
    }
    void reset(int other = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = other;
    }

private:
    int fd;
};

} // namespace Platform
} // namespace VelHelper
