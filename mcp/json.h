// JSON for the MCP front end: nlohmann's library without exceptions. Parse
// with request_json::parse(text, nullptr, false) and test is_discarded(); check every
// value's type before reading it, since a wrong access aborts; dump through
// json_line, which replaces bytes that are not UTF-8 instead of aborting.
#pragma once

#ifndef JSON_NOEXCEPTION
#define JSON_NOEXCEPTION
#endif
#include <nlohmann/json.hpp>

#include <string>

// Keys keep the order they were added in, so replies read as written.
using json = nlohmann::ordered_json;

// Requests are parsed into sorted maps: an ordered object looks for every
// new key among all it holds, so one line with a million members would take
// hours to parse; a sorted one takes a fraction of a second.
using request_json = nlohmann::json;

// Appends the value as one line (no line feed inside: JSON escapes them)
// and a line feed.
inline void json_line(const json& value, std::string* out) {
    *out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    *out += '\n';
}
