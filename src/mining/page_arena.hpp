// Memory for buffers that are written once and live until the end of one call, taken from large
// private mappings that the kernel may back with huge pages: a fresh buffer then costs one page
// fault per 2 MiB instead of one per 4 KiB, which is most of what writing it costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace tarsel {

class PageArena {
public:
    PageArena() = default;
    // huge_pages false: ordinary pages only, for buffers whose pages are cheaper to fault one by one
    // than to wait for a free huge page.
    explicit PageArena(bool huge_pages) : huge_pages_(huge_pages) {}
    ~PageArena();
    PageArena(const PageArena&) = delete;
    PageArena& operator=(const PageArena&) = delete;

    // Room for n 32-bit integers, 64-byte aligned, uninitialised; valid until the arena is
    // destroyed. Throws std::bad_alloc when the system refuses the mapping.
    std::int32_t* take_int32(std::size_t n) { return take<std::int32_t>(n); }

    // The same for n values of any trivial type.
    template <class T>
    T* take(std::size_t n) {
        static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
        return static_cast<T*>(take_bytes(n, sizeof(T)));
    }

    // Bytes mapped so far (what the arena may hold resident at most).
    std::size_t mapped_bytes() const;

private:
    void* take_bytes(std::size_t n, std::size_t size);

    struct Mapping {
        void* base = nullptr;
        std::size_t bytes = 0;
    };
    std::vector<Mapping> maps_;
    char* cur_ = nullptr;
    std::size_t left_ = 0;
    bool huge_pages_ = true;
};

}  // namespace tarsel
