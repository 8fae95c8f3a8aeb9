/*
 * Picks the instruction set from the environment first, then from the processor, and caches the
 * answer.
 */
#include "processes/simd.hpp"

#include <cstdlib>
#include <cstring>

namespace tellon {
namespace {

SimdLevel detect_simd_level()
{
    const char* forced = std::getenv("TELLON_SIMD");
    if (forced && std::strcmp(forced, "none") == 0) return SimdLevel::none;
    if (forced && std::strcmp(forced, "sse2") == 0) return SimdLevel::sse2;
    // Any other value, even "avx2", ends up here, so AVX2 is chosen only where the processor
    // reports it.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? SimdLevel::avx2 : SimdLevel::sse2;
}

}  // namespace

SimdLevel simd_level()
{
    // Threads racing on the first call wait for one initialisation.
    static const SimdLevel level = detect_simd_level();
    return level;
}

}  // namespace tellon
