// The platform layer's test seam. A test build (SCRIVLANE_TEST_HOOKS, which
// the product never defines; see the seams library in the top CMakeLists.txt)
// compiles the thread file with a variable that tests set; the product sees
// a constant, so neither the variable nor the test in front of each thread
// ships.
#pragma once

#ifdef SCRIVLANE_TEST_HOOKS
// Tests set it to make every os_thread_start and os_thread_try_start act as
// if no thread could be made.
extern bool os_thread_test_refuse;
#else
constexpr bool os_thread_test_refuse = false;
#endif
