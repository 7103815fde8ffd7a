// Buffers that a parallel loop fills completely: resize() leaves their trivial elements unwritten, so
// the memory is neither written twice nor first touched (its pages faulted in) by one thread. A large
// buffer gets a mapping of its own that the kernel may back with 2 MiB pages: one page fault per
// 2 MiB instead of one per 4 KiB, which is most of what first writing fresh memory costs. No
// pybind11 here.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tarsel {

namespace fill_later_detail {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

inline std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// A private mapping of mapped_size(bytes) bytes starting on a 2 MiB boundary, zero-filled by the
// system when first touched.
inline void* map_large(std::size_t bytes) {
    if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    const std::size_t size = mapped_size(bytes);
    void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (base + kHugePage - 1) / kHugePage * kHugePage;
    // Only what lies outside the aligned part is given back; the part itself stays one mapping.
    if (start > base) munmap(raw, start - base);
    const std::uintptr_t tail = base + size + kHugePage - (start + size);
    if (tail > 0) munmap(reinterpret_cast<void*>(start + size), tail);
    void* p = reinterpret_cast<void*>(start);
    madvise(p, size, MADV_HUGEPAGE);  // a hint: without huge pages the mapping works with ordinary ones
    return p;
}

inline void unmap_large(void* p, std::size_t bytes) noexcept { munmap(p, mapped_size(bytes)); }

}  // namespace fill_later_detail

// std::allocator whose value-less construct leaves a trivial element uninitialised; allocations of
// 2 MiB and more come from mappings of their own.
template <class T>
struct FillLaterAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = FillLaterAllocator<U>;
    };
    FillLaterAllocator() = default;
    template <class U>
    FillLaterAllocator(const FillLaterAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        if (n * sizeof(T) >= fill_later_detail::kHugePage) {
            return static_cast<T*>(fill_later_detail::map_large(n * sizeof(T)));
        }
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) >= fill_later_detail::kHugePage) {
            fill_later_detail::unmap_large(p, n * sizeof(T));
        } else {
            std::allocator<T>::deallocate(p, n);
        }
    }

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T, class U>
bool operator==(const FillLaterAllocator<T>&, const FillLaterAllocator<U>&) noexcept {
    return true;
}

// Gives the whole pages inside [p, p + bytes) back to the system while the buffer stays allocated:
// for a buffer read once in order, whose front is done with; reading them again gives zeros.
inline void release_pages(void* p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t kPage = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) / kPage * kPage;
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / kPage * kPage;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// Asks that the whole 2 MiB pages inside [p, p + bytes) be backed by huge pages when first touched
// (a hint, the memory works the same without it): for a large buffer of another allocator that is
// written right after it was allocated.
inline void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    const std::uintptr_t huge = fill_later_detail::kHugePage;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) / huge * huge;
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / huge * huge;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A vector whose every element its filler writes before anyone reads it.
template <class T>
using FillLaterVector = std::vector<T, FillLaterAllocator<T>>;

}  // namespace tarsel
