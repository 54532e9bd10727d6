// The MCP tools over the real document, store and relay: each call works as
// one command of the command line does (the relay preamble, a fresh load,
// the version checks, the lock and the atomic write, the snapshots, the
// agent-saved notice) and keeps nothing for the next call.
#pragma once

#include "mcp/protocol.h"

// The longest text that read gives in one call.
inline constexpr std::uint64_t read_cut = 262144;

void mcp_call_tool(const tool_request& request, tool_reply* reply);
