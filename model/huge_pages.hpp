// Storage for large grids, advised to the kernel for transparent huge pages: a grid then takes one
// page fault per 2 MiB instead of one per 4 KiB when it is first filled, and its sweeps miss the TLB
// less often. Where the kernel offers none, the storage is plain memory.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

namespace tellon {

inline constexpr size_t HUGE_PAGE_BYTES = size_t(2) << 20;
// Smaller blocks come from the ordinary heap: rounding them up to a huge page would waste memory.
inline constexpr size_t HUGE_PAGE_MIN_BYTES = 4 * HUGE_PAGE_BYTES;

template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc{};
        const size_t bytes = n * sizeof(T);
        if (bytes < HUGE_PAGE_MIN_BYTES) return std::allocator<T>{}.allocate(n);
        const size_t rounded = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
        void* block = std::aligned_alloc(HUGE_PAGE_BYTES, rounded);
        if (!block) throw std::bad_alloc{};
#ifdef MADV_HUGEPAGE
        madvise(block, rounded, MADV_HUGEPAGE);  // advice only: a refusal leaves plain pages
#endif
        return static_cast<T*>(block);
    }

    // An element made without a value is left as the memory holds it (default-initialised): a grid of
    // them costs no write on the thread that allocates it, and its pages are first touched wherever
    // its sweeps first write it. An element made from a value is constructed from it.
    template <class U>
    void construct(U* element) noexcept
    {
        ::new (static_cast<void*>(element)) U;
#ifdef TELLON_POISON_UNFILLED
        // Checking builds fill such elements with bytes 0xFF (NaN for a double, 255 or -1 for an
        // integer): a sweep that read one before writing it would change a result the tests compare.
        if constexpr (std::is_trivially_default_constructible_v<U>)
            std::memset(static_cast<void*>(element), 0xFF, sizeof(U));
#endif
    }
    template <class U, class... Arguments>
    void construct(U* element, Arguments&&... arguments)
    {
        ::new (static_cast<void*>(element)) U(std::forward<Arguments>(arguments)...);
    }

    void deallocate(T* block, size_t n) noexcept
    {
        if (n * sizeof(T) < HUGE_PAGE_MIN_BYTES)
            std::allocator<T>{}.deallocate(block, n);
        else
            std::free(block);
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const HugePageAllocator<U>&) const noexcept
    {
        return false;
    }
};

}  // namespace tellon
