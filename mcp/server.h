// `scrivlane mcp`: the MCP server over standard input and output.
#pragma once

// Serves one message per line until standard input ends, then returns 0.
int mcp_main();
