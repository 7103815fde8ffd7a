// Buffers that a parallel loop fills completely: resize() leaves their trivial elements unwritten, so
// the memory is neither written twice nor first touched (its pages faulted in) by one thread. No
// pybind11 here.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tarsel {

// std::allocator whose value-less construct leaves a trivial element uninitialised.
template <class T>
struct FillLaterAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = FillLaterAllocator<U>;
    };
    FillLaterAllocator() = default;
    template <class U>
    FillLaterAllocator(const FillLaterAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A vector whose every element its filler writes before anyone reads it.
template <class T>
using FillLaterVector = std::vector<T, FillLaterAllocator<T>>;

}  // namespace tarsel
