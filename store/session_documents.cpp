// The session's list of documents: those the agent read, searched or
// replaced since the session began, newest last in the file, one whole path
// a line, in the app's private folder ("app/documents.list", mode 0600; the
// session folder holds snapshots only). The app opens the newest when the
// link names no file.
#include <string>
#include <vector>

#include "base/base.h"
#include "platform/files.h"
#include "platform/process.h"
#include "store/store.h"

static std::string list_path() {
    std::string dir = data_dir("app");
    if (dir.empty()) return dir;
    return dir + os_path_separator() + "documents.list";
}

// Oldest first, as the file holds them. The app opens what the list names,
// so a list that is not this user's own private file is no list, and a line
// that is no whole path (not written here) no entry.
static std::vector<std::string> read_list(const std::string& path) {
    std::vector<std::string> out;
    if (!os_file_is_private(path.c_str())) return out;
    doc_buffer b = read_whole_file(path.c_str());
    if (!b) return out;
    std::string_view text = b.view();
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) break;  // a cut-off last line is no entry
        const std::string_view line = text.substr(0, lf);
        if (!line.empty() && os_full_path(std::string(line).c_str()) == line) out.emplace_back(line);
        text.remove_prefix(lf + 1);
    }
    return out;
}

void session_note_document(const char* path) {
    std::string list = list_path();
    std::string full = os_full_path(path);
    if (list.empty() || full.empty() || full.find('\n') != std::string::npos) return;
    std::vector<std::string> entries = read_list(list);
    // The common case, the same document again, writes nothing.
    if (!entries.empty() && entries.back() == full) return;
    std::erase(entries, full);
    entries.push_back(full);
    if (entries.size() > session_documents_max)
        entries.erase(entries.begin(), entries.end() - session_documents_max);
    std::string text;
    for (const std::string& e : entries) text += e + "\n";
    // Written aside and renamed, as a snapshot is: a reader sees the old
    // list or the new one. Two tools noting at once may lose one's entry,
    // which the next command on that document notes again.
    std::string tmp = list + "." + std::to_string(os_process_id()) + ".tmp";
    (void)os_delete_file(tmp.c_str());
    os_file f(os_fopen_new(tmp.c_str(), nullptr));
    if (!f) return;
    if (!write_all_and_close(&f, text.data(), text.size()) || !os_rename_file(tmp.c_str(), list.c_str()))
        (void)os_delete_file(tmp.c_str());
}

std::vector<std::string> session_documents() {
    std::string list = list_path();
    std::vector<std::string> entries = list.empty() ? std::vector<std::string>() : read_list(list);
    return {entries.rbegin(), entries.rend()};
}

void session_documents_clear() {
    std::string dir = data_dir("app");
    if (dir.empty()) return;
    for (const std::string& name : os_list_dir(dir.c_str(), "")) {
        if (name == "documents.list" || (name.starts_with("documents.list.") && name.ends_with(".tmp")))
            (void)os_delete_file((dir + os_path_separator() + name).c_str());
    }
}
