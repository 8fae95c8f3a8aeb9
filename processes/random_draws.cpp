#include "processes/random_draws.hpp"

namespace tellon {
namespace {

// glibc's rand reads the state buffer last installed by initstate or setstate. The first word of a
// buffer holds the kind of generator plus KINDS times the position of its rear pointer, written
// there when the buffer is switched away from; the other words are the generator's table, in which
// the front pointer runs SEPARATION places ahead of the rear one. The default kind is that of a
// buffer of 128 to 255 bytes.
constexpr int32_t DEFAULT_KIND = 3;
constexpr int32_t KINDS = 5;
constexpr uint32_t SEPARATION = 3;

#if defined(__GLIBC__)
// Installed while the buffer in use is taken out, so that setstate hands that one over and writes
// its position into it. A rand() of another thread meanwhile draws from this one.
thread_local int32_t scratch_buffer[RandSequence::DEGREE + 1] = {DEFAULT_KIND};

int32_t* install(int32_t* buffer) { return reinterpret_cast<int32_t*>(setstate(reinterpret_cast<char*>(buffer))); }

// The buffer in use, taken out of the C library; null, with the buffer left installed, unless it
// is of the default kind.
int32_t* take_installed_buffer()
{
    int32_t* const buffer = install(scratch_buffer);
    if (buffer && buffer[0] % KINDS == DEFAULT_KIND) return buffer;
    if (buffer) install(buffer);
    return nullptr;
}
#endif

}  // namespace

RandSequence::RandSequence()
{
#if defined(__GLIBC__)
    int32_t* const buffer = take_installed_buffer();
    if (!buffer) return;
    start_on(buffer);
    installed_ = true;
#endif
}

RandSequence::RandSequence(int32_t* own_buffer) { start_on(own_buffer); }

void RandSequence::start_on(int32_t* buffer)
{
    buffer_ = buffer;
    table_ = reinterpret_cast<uint32_t*>(buffer_ + 1);
    rear_ = uint32_t(buffer_[0] / KINDS);
    front_ = (rear_ + SEPARATION) % DEGREE;
}

RandSequence::~RandSequence()
{
    if (!buffer_) return;
    buffer_[0] = KINDS * int32_t(rear_) + DEFAULT_KIND;
#if defined(__GLIBC__)
    if (installed_) install(buffer_);
#endif
}

}  // namespace tellon
