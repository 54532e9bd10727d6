#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// AddressSanitizer sees no bounds in a mapping: sanitized builds keep the
// heap, whose overruns it reports.
#if defined(__SANITIZE_ADDRESS__)
#define SCRIVLANE_PAGES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCRIVLANE_PAGES 0
#endif
#endif
#if !defined(SCRIVLANE_PAGES) && defined(__linux__)
#define SCRIVLANE_PAGES 1
#endif

namespace {

// An anonymous mapping of at least len bytes, aligned to a huge page and
// marked for them; `flags` are added to mmap's.
void* map_huge_aligned(std::size_t len, int flags, std::size_t* mapped) {
#if SCRIVLANE_PAGES
    constexpr std::size_t huge = os_pages_min;
    if (len < os_pages_min || len > SIZE_MAX - 2 * huge) return nullptr;
    long page = sysconf(_SC_PAGESIZE);
    std::size_t small = page > 0 ? static_cast<std::size_t>(page) : 4096;
    // Rounded up to small pages only: the tail past the last whole huge page
    // takes small ones, so the mapping holds no more memory than a heap block.
    std::size_t want = (len + small - 1) / small * small;
    // One huge page more than needed, so that an aligned start lies inside;
    // the ends beyond the stretch go back at once.
    void* raw = mmap(nullptr, want + huge, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(raw);
    std::uintptr_t start = (a + huge - 1) & ~static_cast<std::uintptr_t>(huge - 1);
    if (start > a) (void)munmap(raw, start - a);
    std::uintptr_t end = start + want;
    if (a + want + huge > end) (void)munmap(reinterpret_cast<void*>(end), a + want + huge - end);
    void* p = reinterpret_cast<void*>(start);
    // A hint: without it the memory is the same, only slower to touch the
    // first time.
    (void)madvise(p, want, MADV_HUGEPAGE);
    *mapped = want;
    return p;
#else
    (void)len;
    (void)flags;
    (void)mapped;
    return nullptr;
#endif
}

}  // namespace

void* os_pages_reserve(std::size_t len, std::size_t* mapped) {
    // Only the pages touched take memory, so none is set aside for the rest.
    return map_huge_aligned(len, MAP_NORESERVE, mapped);
}

void* os_pages_alloc(std::size_t len, std::size_t* mapped) {
    void* p = map_huge_aligned(len, 0, mapped);
#if SCRIVLANE_PAGES && defined(MADV_POPULATE_WRITE)
    // A hint too: on older kernels the pages fault in as before.
    if (p) (void)madvise(p, *mapped, MADV_POPULATE_WRITE);
#endif
    return p;
}

void os_pages_free(void* p, std::size_t mapped) {
    if (p) (void)munmap(p, mapped);
}
