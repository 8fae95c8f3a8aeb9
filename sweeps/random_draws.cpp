#include "sweeps/random_draws.hpp"

#include <omp.h>

#include <array>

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

constexpr uint32_t DEGREE = RandSequence::DEGREE;
// Fewer values than this are drawn on one thread: working out where a piece starts costs about as
// much as drawing a few thousand.
constexpr size_t DRAWS_PER_PIECE = 8192;

// Every word the table will hold is a sum, modulo 2^32, of the words it holds now: word n of the
// sequence (the table's words being 0 to DEGREE - 1) is word n - DEGREE plus word n - SEPARATION.
// Its coefficients are those of x^n modulo x^DEGREE - x^(DEGREE - SEPARATION) - 1.
using Coefficients = std::array<uint32_t, DEGREE>;

Coefficients times_x(const Coefficients& a)
{
    Coefficients product;
    product[0] = a[DEGREE - 1];
    for (uint32_t i = 1; i < DEGREE; ++i) product[i] = a[i - 1];
    product[DEGREE - SEPARATION] += a[DEGREE - 1];
    return product;
}

Coefficients times(const Coefficients& a, const Coefficients& b)
{
    std::array<uint32_t, 2 * DEGREE - 1> full{};
    for (uint32_t i = 0; i < DEGREE; ++i)
        for (uint32_t j = 0; j < DEGREE; ++j) full[i + j] += a[i] * b[j];
    for (uint32_t n = 2 * DEGREE - 2; n >= DEGREE; --n) {
        full[n - SEPARATION] += full[n];
        full[n - DEGREE] += full[n];
    }
    Coefficients product;
    for (uint32_t i = 0; i < DEGREE; ++i) product[i] = full[i];
    return product;
}

Coefficients x_to_the(size_t n)
{
    Coefficients power{}, square{};
    power[0] = 1;
    square[1] = 1;
    for (; n > 0; n >>= 1) {
        if (n & 1) power = times(power, square);
        square = times(square, square);
    }
    return power;
}

// The table, oldest word first, after `draws` more values from the one given the same way.
std::array<uint32_t, DEGREE> table_after(const uint32_t* table, size_t draws)
{
    std::array<uint32_t, DEGREE> later;
    Coefficients word = x_to_the(draws);
    for (uint32_t k = 0; k < DEGREE; ++k) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < DEGREE; ++i) sum += word[i] * table[i];
        later[k] = sum;
        word = times_x(word);
    }
    return later;
}

}  // namespace

void RandSequence::fill(int32_t* values, size_t count, int threads)
{
    if (!table_ || threads < 2 || count < 2 * DRAWS_PER_PIECE) {
        for (size_t k = 0; k < count; ++k) values[k] = next();
        return;
    }
    std::array<uint32_t, DEGREE> oldest_first, last;
    for (uint32_t k = 0; k < DEGREE; ++k) oldest_first[k] = table_[(front_ + k) % DEGREE];
    const int pieces = int(std::min<size_t>(size_t(threads), count / DRAWS_PER_PIECE));
#pragma omp parallel num_threads(pieces)
    {
        const size_t team = size_t(omp_get_num_threads()), piece = size_t(omp_get_thread_num());
        const size_t begin = count * piece / team, end = count * (piece + 1) / team;
        std::array<uint32_t, DEGREE> table = table_after(oldest_first.data(), begin);
        uint32_t front = 0, rear = DEGREE - SEPARATION;
        for (size_t k = begin; k < end; ++k) {
            const uint32_t sum = table[front] + table[rear];
            table[front] = sum;
            front = front + 1 == DEGREE ? 0 : front + 1;
            rear = rear + 1 == DEGREE ? 0 : rear + 1;
            values[k] = int32_t(sum >> 1);
        }
        if (piece + 1 == team)
            for (uint32_t k = 0; k < DEGREE; ++k) last[k] = table[(front + k) % DEGREE];
    }
    front_ = uint32_t((front_ + count) % DEGREE);
    rear_ = uint32_t((rear_ + count) % DEGREE);
    for (uint32_t k = 0; k < DEGREE; ++k) table_[(front_ + k) % DEGREE] = last[k];
}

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
