#include "platform/pages.h"

void* os_pages_alloc(std::size_t, std::size_t*) { return nullptr; }

void* os_pages_reserve(std::size_t, std::size_t*) { return nullptr; }

void os_pages_free(void*, std::size_t) {}

// A mapped file could not be replaced by another program while the view
// lasts (pages.h): documents are read instead.
const char* os_view_open(std::FILE*, std::size_t, std::size_t*, int*) { return nullptr; }
char* os_view_copy(int, std::size_t, std::size_t, std::size_t*, int*) { return nullptr; }
int os_view_cut(int) { return 0; }
void os_view_close(const char*, std::size_t, int) {}
