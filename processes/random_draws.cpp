#include "processes/random_draws.hpp"

#include <cstdlib>

namespace tellon {
namespace {

#if defined(__GLIBC__)
// glibc's rand reads the state buffer last installed by initstate or setstate. The first word of a
// buffer holds the kind of generator plus KINDS times the position of its rear pointer, written
// there when the buffer is switched away from; the other words are the generator's table. The
// default kind, the one of a 128-byte buffer, adds the word DEGREE - SEPARATION places behind to
// the word at the front pointer, which runs SEPARATION places ahead of the rear one, and returns
// the sum without its lowest bit; both pointers then step on, wrapping at the end of the table.
constexpr int32_t DEFAULT_KIND = 3;
constexpr int32_t KINDS = 5;
constexpr uint32_t DEGREE = 31;
constexpr uint32_t SEPARATION = 3;

// Installed for the moment the batch is drawn, so that setstate hands over the buffer in use and
// writes its position into it. A rand() of another thread meanwhile draws from this one.
thread_local int32_t scratch_buffer[DEGREE + 1] = {DEFAULT_KIND};

char* install(int32_t* buffer) { return setstate(reinterpret_cast<char*>(buffer)); }

bool draw_from_installed_buffer(int32_t* values, size_t count)
{
    int32_t* const buffer = reinterpret_cast<int32_t*>(install(scratch_buffer));
    if (!buffer) return false;
    if (buffer[0] % KINDS != DEFAULT_KIND) {
        install(buffer);
        return false;
    }
    uint32_t* const table = reinterpret_cast<uint32_t*>(buffer + 1);
    uint32_t rear = uint32_t(buffer[0] / KINDS);
    uint32_t front = (rear + SEPARATION) % DEGREE;
    for (size_t k = 0; k < count; ++k) {
        const uint32_t sum = table[front] + table[rear];
        table[front] = sum;
        values[k] = int32_t(sum >> 1);
        front = front + 1 == DEGREE ? 0 : front + 1;
        rear = rear + 1 == DEGREE ? 0 : rear + 1;
    }
    buffer[0] = KINDS * int32_t(rear) + DEFAULT_KIND;
    install(buffer);
    return true;
}
#else
bool draw_from_installed_buffer(int32_t*, size_t) { return false; }
#endif

}  // namespace

void rand_values(int32_t* values, size_t count)
{
    if (count == 0 || draw_from_installed_buffer(values, count)) return;
    for (size_t k = 0; k < count; ++k) values[k] = std::rand();
}

}  // namespace tellon
