#include "util/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace qalo {
namespace {

constexpr std::size_t huge_page_bytes = 2 * 1024 * 1024;
constexpr std::size_t mapped_block_bytes = 4 * 1024 * 1024;

std::size_t mapped_size(std::size_t bytes) { return (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes; }

}  // namespace

void* allocate_large_pages(std::size_t bytes) {
    if (bytes < large_block_bytes) return ::operator new(bytes);
    const std::size_t size = mapped_size(bytes);
    // Over-map by one huge page and cut the ends off, so the block starts on a huge-page
    // boundary and every 2 MiB of it can be one page.
    void* mapped = ::mmap(nullptr, size + huge_page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + huge_page_bytes - 1) & ~(std::uintptr_t{huge_page_bytes} - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t end = start + size + huge_page_bytes;
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    void* block = reinterpret_cast<void*>(aligned);
    ::madvise(block, size, MADV_HUGEPAGE);  // a hint: without huge pages the block still works
    return block;
}

void free_large_pages(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < large_block_bytes) {
        ::operator delete(block);
        return;
    }
    ::munmap(block, mapped_size(bytes));
}

void keep_large_blocks_mapped() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_block_bytes)); }

void release_free_memory() { ::malloc_trim(0); }

}  // namespace qalo
