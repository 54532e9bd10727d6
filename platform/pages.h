// Memory for a whole document, made ready in one call rather than one page
// fault per 4 KB page as the reading first touches it.
//
// Linux: a private anonymous mapping, aligned to 2 MB, marked for
// transparent huge pages (MADV_HUGEPAGE, where the kernel offers them) and
// then populated at once (MADV_POPULATE_WRITE, Linux 5.14; on older kernels
// the pages fault in as before). The memory is never shared with any
// file or process; builds with AddressSanitizer keep the heap, whose
// overruns it sees. Windows and other systems: nothing (large pages there
// need a privilege a user does not hold), and the caller uses the heap.
#pragma once

#include <cstddef>

// Below this no huge page fits, and the heap is as cheap.
inline constexpr std::size_t os_pages_min = std::size_t{2} << 20;

// At least `len` bytes of zeroed, writable memory, or null (always null below
// os_pages_min). `*mapped` receives the length to give os_pages_free.
void* os_pages_alloc(std::size_t len, std::size_t* mapped);
void os_pages_free(void* p, std::size_t mapped);
