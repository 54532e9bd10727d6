/*
 * Provides no pages: both requests answer null and freeing does nothing.
 */
#include "platform/pages.h"

void* os_pages_alloc(std::size_t, std::size_t*) { return nullptr; }

void* os_pages_reserve(std::size_t, std::size_t*) { return nullptr; }

void os_pages_free(void*, std::size_t) {}
