#pragma once
#include <cstddef>
#include <new>

namespace qalo {

// Blocks of at least this size are mappings of their own (see LargePageAllocator).
inline constexpr std::size_t large_block_bytes = 1024 * 1024;

// Memory for large transient buffers such as a long list's reply text: a block of
// large_block_bytes or more is a mapping of its own on transparent huge pages (where
// the system offers them) and goes back to the system when freed; smaller ones come
// from operator new. First touching fresh memory page by page costs far more than
// writing a long list (about 4 µs per 4 KiB page on a virtual machine), huge pages
// take one fault per 2 MiB, and nothing of it stays behind in the allocator's heaps.
void* allocate_large_pages(std::size_t bytes);
void free_large_pages(void* block, std::size_t bytes) noexcept;

template <typename T>
struct LargePageAllocator {
    using value_type = T;

    LargePageAllocator() = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(allocate_large_pages(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) noexcept { free_large_pages(block, n * sizeof(T)); }

    template <typename U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }
};

// Called once at start: blocks of 4 MiB or more become mappings of their own for the whole
// program. Left to itself, glibc raises that bound to the size of each large block freed (up
// to 32 MiB), and from then on blocks below it come from the heaps of the thread that asked:
// a sync pass that frees lists of 100,000 rows left 40–50 MB behind in its helper threads'
// heaps, a third of its peak.
void keep_large_blocks_mapped();

// Hands the allocator's free memory back to the system (glibc's malloc_trim, every
// arena): glibc keeps what many small blocks (a tree of JSON values) freed in its heaps.
void release_free_memory();

}  // namespace qalo
