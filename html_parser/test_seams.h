// The tag scanner's test seams. A test build (SCRIVLANE_TEST_HOOKS, which
// the product never defines; see the seams library in the top CMakeLists.txt)
// compiles html_parser.cpp with variables that tests set; the product sees
// the constants, so neither ships.
#pragma once

#include <cstdint>

#ifdef SCRIVLANE_TEST_HOOKS
// The allocation failures of html_parser: while it is 0 or more, that many
// allocations still succeed and every later one fails. -1 (the default)
// leaves allocation alone.
extern int html_parser_test_allocs_left;
// The name index's seed: when not 0, every scan uses it in place of the one
// drawn for the process, so that a test that counts allocations sees no
// rebuild that an unlucky seed would add.
extern std::uint64_t html_parser_test_seed;
#else
constexpr int html_parser_test_allocs_left = -1;
constexpr std::uint64_t html_parser_test_seed = 0;
#endif
