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
#include <cstdio>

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

// ---- Views of files -------------------------------------------------------
//
// A read-only view of an open file's first `len` bytes that shares the
// file's cached pages, so that reading a large document takes no fresh
// memory, however long ago the system last freed some. One zero byte
// follows the last (p[len] == 0): the tail past the last whole page is a
// private copy, so a file that grows while viewed changes nothing past len.
// The view shows what the file holds at each moment it is read, as a
// sequence of reads would; os_view_cut tells whether that was ever other
// than what it held when the view was made.
//
// Another program may cut the file short while it is viewed. Touching a
// page past the new end would then raise SIGBUS (POSIX); a handler that this
// layer installs for the view's pages (and passes every other SIGBUS on to
// the handler it found) puts zeroed pages in place of the lost ones and
// marks the view as cut, so that the reading goes on and its owner then
// learns that what it read is not the file (os_view_cut) and reads again.
// A disk's read error on a page is treated alike. At most os_view_slots
// views exist at once; beyond them, and wherever no view can be made, the
// caller reads the file into memory.
//
// Windows: no view. A mapped file cannot be renamed over or deleted while
// the mapping lasts, so another program (the browser app saving) would be
// kept from replacing it while the command works; the file is read instead.
// Builds with AddressSanitizer read too, into the heap, whose overruns it
// sees.
inline constexpr int os_view_slots = 8;

// The view of the open file `f`'s first len bytes (len >= 1), or null; then
// `*slot` and `*mapped`, which os_view_close takes, are set.
const char* os_view_open(std::FILE* f, std::size_t len, std::size_t* mapped, int* slot);

// A writable copy of the view in `slot` (its first len bytes) in cap >= len
// bytes, zero past len: private to this process, copy-on-write, so that
// only the pages written take fresh memory (a document's new bytes, built
// from the first edit on). It has a slot of its own, with the view's file
// and its state when the view was made: os_view_cut tells of both, and the
// pages that the file's cutting short takes are zeroed as the view's are,
// written ones past them included. Null where no view can be made.
char* os_view_copy(int slot, std::size_t len, std::size_t cap, std::size_t* mapped, int* copy_slot);

// 1 when the file is no longer as it was at os_view_open, so that what was
// read of the view may not be what it held then: some of the view's pages
// were lost (the file was cut short, or a page could not be read), or its
// size, last-write time or change time moved (written in place).
int os_view_cut(int slot);

void os_view_close(const char* p, std::size_t mapped, int slot);
