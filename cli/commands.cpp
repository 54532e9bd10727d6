// The agent's commands on the command line: run the operation, write its
// rendering, return its exit code.
#include "cli/commands.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/console.h"
#include "ops/render.h"

int cmd_stop_session() {
    stop_result r = op_stop_session();
    std::string text;
    render_stop_session(&text, r);
    out_text(text);
    return 0;
}

int cmd_read(const char* path) {
    read_result r = op_read(path);
    // The document goes out as it lies in its buffer, between the lines
    // around it: a large document is not copied.
    std::string before, after;
    render_read_around(&before, &after, r);
    out_text(before);
    if (r.status == op_status::ok) out_text(r.doc.view());
    out_text(after);
    return op_exit_code(r.status);
}

int cmd_find(const char* path, const char* text) {
    find_result r = op_find(path, text);
    std::string out;
    render_find(&out, r);
    out_text(out);
    return op_exit_code(r.status);
}

int parse_replace_options(int count, const char* const* words, replace_options* opts) {
    for (int i = 0; i < count; i += 2) {
        const char* name = words[i];
        if (i + 1 >= count) return 0;
        const char* value = words[i + 1];
        if (std::strcmp(name, "--base") == 0) opts->base = value;
        else if (std::strcmp(name, "--old") == 0) opts->old_text = value;
        else if (std::strcmp(name, "--new") == 0) opts->new_text = value;
        // Leading white space, an optional sign, digits up to the first other
        // byte; no digits gives 0, and out-of-range values saturate.
        else if (std::strcmp(name, "--at") == 0) opts->at = std::strtoll(value, nullptr, 10);
        else return 0;
    }
    return opts->base && opts->old_text && opts->new_text && opts->old_text[0] != '\0';
}

int cmd_replace(const char* path, int count, const char* const* words) {
    // Incomplete options end the command before any file or the relay is
    // touched.
    replace_options opts;
    if (!parse_replace_options(count, words, &opts)) {
        out("%s", usage_text);
        return 2;
    }
    replace_result r = op_replace(path, opts);
    // The document has changed: from here on an output failure must not
    // turn the exit code into a failure.
    if (r.status == op_status::ok) out_keep_result();
    std::string out;
    render_replace(&out, r);
    out_text(out);
    return op_exit_code(r.status);
}
