// The body module's test seams. A test build (SCRIVLANE_TEST_HOOKS, which
// the product never defines; see the seams library in the top CMakeLists.txt)
// compiles body.cpp with variables that tests set; the product sees the
// constants, so none of them ships.
#pragma once

#include <cstdint>

// How many occurrences make a part of a large find's count, counted on a
// thread of its own (at most 8 parts).
inline constexpr std::uint64_t body_part_min = 64 * 1024;

#ifdef SCRIVLANE_TEST_HOOKS
// This module's allocations (the range array, find's sorted view): while it
// is 0 or more, that many allocations still succeed and every later one
// fails. -1 (the default) leaves allocation alone.
extern int body_test_allocs_left;

// body_part_min; tests lower it to split smaller documents into more parts.
extern std::uint64_t body_test_part_min;

// How many processors the module plans its threads for; 0 (the default)
// asks the platform. Tests set it so that the threads that need several
// processors (the parts of a count) run
// on a machine with fewer.
extern int body_test_processors;

#else
constexpr int body_test_allocs_left = -1;
constexpr std::uint64_t body_test_part_min = body_part_min;
constexpr int body_test_processors = 0;
#endif
