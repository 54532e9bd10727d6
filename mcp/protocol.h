// The MCP server's message handling: JSON-RPC 2.0 over lines, one message in
// and at most one reply out, with the tools' argument checks. Nothing here
// touches a file or a socket; tools/call goes through the session's `call`,
// which the server points at the real tools and the fuzz target at a stub.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/json.h"
#include "ops/limits.h"

enum class tool_id { read, find, replace, edit, stop_session };

struct edit_arg {
    std::string old_text;
    std::string new_text;
    std::int64_t at = -1;         // -1: not given
    std::int64_t occurrence = 0;  // from 1; 0: not given. Never both.
};

// A tools/call whose arguments passed the tool's schema. Absent optional
// arguments hold their defaults.
struct tool_request {
    tool_id tool = tool_id::read;
    std::string file;
    std::string text;             // find
    std::string base;             // replace, edit
    std::int64_t offset = -1;     // read; -1: not given
    std::int64_t length = -1;     // read; -1: not given
    std::int64_t from = 0;        // find
    std::int64_t limit = offsets_listed;     // find
    std::int64_t context = excerpt_context;  // find
    bool dry_run = false;         // replace, edit
    std::vector<edit_arg> edits;  // edit; replace holds its one edit here
};

// What a tool gives back: the structured result (status, alerts, ...) and
// the text block a client that shows only text displays.
struct tool_reply {
    json structured = json::object();
    std::string text;
    bool is_error = false;  // refusals and errors
};

using tool_call_fn = void (*)(const tool_request& request, tool_reply* reply);

struct mcp_session {
    tool_call_fn call = nullptr;
    std::string protocol_version;  // empty until initialize
};

// The protocol versions this server speaks, newest first; initialize falls
// back to the first.
inline constexpr const char* mcp_protocol_versions[] = {"2025-11-25", "2025-06-18",
                                                        "2025-03-26", "2024-11-05"};

// Handles one line (no line feed) and appends the reply line, with its line
// feed, to `out`; a notification appends nothing.
void mcp_handle_line(mcp_session* session, std::string_view line, std::string* out);

// The reply to a line longer than the server takes.
void mcp_reply_too_long(std::string* out);

// The whole tools/list result; every tool's schemas and annotations.
json mcp_tool_list();

// The text initialize gives the agent.
extern const char mcp_instructions[];
