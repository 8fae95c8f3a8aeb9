// The instruction set of the kernels that compute several cells at once: AVX2 where the processor
// has it, SSE2 otherwise. Both give the same bits as computing each cell on its own. The
// environment variable TELLON_SIMD, read once per process, can force a path: "sse2" for the SSE2
// kernels, "none" for the same kernels one cell at a time everywhere (the tests compare the three).
#pragma once

namespace tellon {

enum class SimdLevel { none, sse2, avx2 };

// Decided once per process, on first use.
SimdLevel simd_level();

}  // namespace tellon
