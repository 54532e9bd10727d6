// Memory that costs fewer page faults than the heap's: one for a whole
// document, made ready in one call, and one for an array that grows as it
// is written, which faults in a huge page at a time.
//
// Linux: a private anonymous mapping, aligned to 2 MB and marked for
// transparent huge pages (MADV_HUGEPAGE, where the kernel offers them); a
// document's is then populated at once (MADV_POPULATE_WRITE, Linux 5.14; on
// older kernels the pages fault in as before), a growing array's is left
// unpopulated and unreserved, so that only the pages written take memory.
// The memory is never shared with any file or process; builds with
// AddressSanitizer keep the heap, whose overruns it sees. Windows and other
// systems: nothing (large pages there need a privilege a user does not
// hold), and the caller uses the heap.
#pragma once

#include <cstddef>

// Below this no huge page fits, and the heap is as cheap.
inline constexpr std::size_t os_pages_min = std::size_t{2} << 20;

// At least `len` bytes of zeroed, writable memory, or null (always null below
// os_pages_min). `*mapped` receives the length to give os_pages_free.
void* os_pages_alloc(std::size_t len, std::size_t* mapped);

// The same kind of memory for an array that grows as it is written: address
// space for `len` bytes that is not populated, each huge page faulting in
// whole when first touched, so that only what is written takes memory.
// Null where os_pages_alloc would be.
void* os_pages_reserve(std::size_t len, std::size_t* mapped);

void os_pages_free(void* p, std::size_t mapped);
