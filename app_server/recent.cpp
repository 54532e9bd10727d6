// The person's recent documents: the paths of the documents opened in the
// app, newest first, kept in <folder>/recent.list so that they outlive the
// server. One whole path a line; written aside and renamed, so that a reader
// sees the old list or the new one. What the server reads from there it
// offers the person to open again, so a file that is not this user's own
// private one, or not in the form the server writes, is ignored whole.
#include <string>
#include <vector>

#include "app_server/server.h"
#include "base/base.h"
#include "platform/files.h"
#include "store/store.h"

std::string app_recent_path(const std::string& folder) {
    return folder + os_path_separator() + "recent.list";
}

bool app_is_whole_path(std::string_view p) {
    if (p.empty() || p.find('\0') != std::string_view::npos) return false;
    return p[0] == '/' || p[0] == '\\' ||
           (p.size() > 2 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'));
}

std::vector<std::string> app_recent_load(const std::string& folder) {
    std::vector<std::string> out;
    if (folder.empty()) return out;
    std::string path = app_recent_path(folder);
    const std::int64_t size = os_file_size(path.c_str());
    if (size < 0) return out;
    if (!os_file_is_private(path.c_str())) {
        app_log("recent list ignored: not this user's own private file", path);
        return out;
    }
    // Longer than the server ever writes: not its writing.
    if (size > static_cast<std::int64_t>(app_recent_max * (app_path_max + 1))) {
        app_log("recent list ignored: too large", path);
        return out;
    }
    doc_buffer b = read_whole_file(path.c_str());
    if (!b) return out;
    std::string_view text = b.view();
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf == std::string_view::npos || !app_is_whole_path(line) || line.size() > app_path_max ||
            line.find('\r') != std::string_view::npos || out.size() == app_recent_max) {
            app_log("recent list ignored: damaged", path);
            return {};
        }
        out.emplace_back(line);
        text.remove_prefix(lf + 1);
    }
    return out;
}

void app_recent_note(app_server_state* s, const std::string& path) {
    if (!s->recent.empty() && s->recent.front() == path) return;
    if (path.size() > app_path_max || path.find('\n') != std::string::npos) return;
    std::erase(s->recent, path);
    s->recent.insert(s->recent.begin(), path);
    if (s->recent.size() > app_recent_max) s->recent.resize(app_recent_max);
    if (s->folder.empty()) return;
    std::string text;
    for (const std::string& p : s->recent) text += p + "\n";
    std::string list = app_recent_path(s->folder);
    std::string tmp = list + ".tmp";
    (void)os_delete_file(tmp.c_str());
    // New, mode 0600; a name planted under it fails the creation.
    os_file f(os_fopen_new(tmp.c_str(), nullptr));
    if (!f || !write_all_and_close(&f, text.data(), text.size()) ||
        !os_rename_file(tmp.c_str(), list.c_str())) {
        app_log("recent list not written:", os_error_text(os_last_error()));
        (void)os_delete_file(tmp.c_str());
    }
}
