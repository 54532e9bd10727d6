/*
 * Holds one failure code per thread, so threads cannot overwrite each other's.
 */
#include "platform/error.h"

#include "platform/internal.h"

namespace {
thread_local int last_error = 0;
}

int os_last_error() { return last_error; }

void os_record_error(int code) { last_error = code; }

void os_clear_last_error() { last_error = 0; }
