// What the step loop needs from whoever runs it: a place to print, and the interpreter lock.
#pragma once

#include <cstdint>
#include <string_view>

namespace tellon {

class Host {
public:
    virtual ~Host() = default;
    // Each returns false when printing failed; the loop then stops at once.
    virtual bool print(std::string_view line) = 0;
    virtual bool print_timing(int64_t elapsed_seconds, double seconds_per_step) = 0;
    // Brackets work that runs without the interpreter lock.
    virtual void release_lock() = 0;
    virtual void acquire_lock() = 0;
};

}  // namespace tellon
