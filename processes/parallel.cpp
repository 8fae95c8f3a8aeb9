#include "processes/parallel.hpp"

#include <omp.h>

namespace tellon {

int sweep_threads(const GridShape& shape)
{
    const size_t by_work = shape.cells() / CELLS_PER_THREAD;
    const int limit = omp_get_max_threads();
    return by_work < size_t(limit) ? std::max(1, int(by_work)) : limit;
}

}  // namespace tellon
