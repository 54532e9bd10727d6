// The MCP tools over the real document, store and relay: each call works as
// one command of the command line does (the relay preamble, a fresh load,
// the version checks, the lock and the atomic write, the snapshots, the
// agent-saved notice) and keeps nothing for the next call.
#pragma once

#include "mcp/protocol.h"

#include "ops/limits.h"  // read_cut

void mcp_call_tool(const tool_request& request, tool_reply* reply);
