// The fixed limits of what the operations list and show, named once for
// every front end (the command line's texts and MCP's defaults and cuts).
#pragma once

#include <cstdint>

// How many occurrence offsets find lists and a refusal names beside the
// full count.
inline constexpr std::int32_t offsets_listed = 50;

// The bytes find shows either side of an occurrence, and where the
// command line cuts that excerpt.
inline constexpr std::uint64_t excerpt_context = 40;
inline constexpr std::uint64_t excerpt_cap = 200;

// The longest text that MCP's read gives in one call.
inline constexpr std::uint64_t read_cut = 262144;
