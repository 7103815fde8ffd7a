#include "mining/page_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace tarsel {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Mappings are at least this large, so that small takes share them.
constexpr std::size_t kMinMapping = std::size_t{8} << 20;

std::size_t round_up(std::size_t v, std::size_t to) { return (v + to - 1) / to * to; }

}  // namespace

PageArena::~PageArena() {
    for (const Mapping& m : maps_) munmap(m.base, m.bytes);
}

void* PageArena::take_bytes(std::size_t n, std::size_t size) {
    if (n > (static_cast<std::size_t>(-1) - kHugePage) / size) throw std::bad_alloc();
    const std::size_t bytes = round_up(std::max<std::size_t>(n, 1) * size, 64);
    if (bytes > left_) {
        const std::size_t usable = std::max(kMinMapping, round_up(bytes, kHugePage));
        // One huge page more than needed, so that the usable part can start on a huge-page boundary.
        const std::size_t total = usable + kHugePage;
        void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        try {
            maps_.push_back(Mapping{base, total});
        } catch (...) {
            munmap(base, total);
            throw;
        }
        const auto addr = reinterpret_cast<std::uintptr_t>(base);
        cur_ = reinterpret_cast<char*>(round_up(addr, kHugePage));
        left_ = usable;
        // Only a hint: without huge pages the mapping works with ordinary ones.
        if (huge_pages_) madvise(cur_, usable, MADV_HUGEPAGE);
    }
    void* out = cur_;
    cur_ += bytes;
    left_ -= bytes;
    return out;
}

std::size_t PageArena::mapped_bytes() const {
    std::size_t total = 0;
    for (const Mapping& m : maps_) total += m.bytes;
    return total;
}

}  // namespace tarsel
