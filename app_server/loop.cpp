// The app server's process: the port, the key, and the readiness loop over
// its connections.
#include <cstring>
#include <string>
#include <vector>

#include "app_server/server.h"
#include "base/base.h"
#include "http/http.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "store/store.h"

namespace {

struct connection {
    socket_handle sock;
    std::string in;
    std::uint32_t last_ms = 0;
    bool tab = false;           // an alive request: open while the tab lives
    int showing = 0;            // a tab's: the document it has open
    std::uint64_t want = 0;     // head plus body, once the head is parsed
};

// Writes the key where only this user can read it: a new file (a name
// planted there is deleted first, never written through), mode 0600.
int write_key(const std::string& folder, const std::string& key) {
    std::string path = app_key_path(folder);
    (void)os_delete_file(path.c_str());
    os_file f(os_fopen_new(path.c_str(), nullptr));
    if (!f) return 0;
    return write_all_and_close(&f, key.data(), key.size());
}

// Launch pages and codes left by tabs that never came.
void clear_stale_launches(const std::string& folder) {
    for (const char* prefix : {"code-", "launch-"}) {
        for (const std::string& name : os_list_dir(folder.c_str(), "")) {
            if (!name.starts_with(prefix)) continue;
            std::string path = folder + os_path_separator() + name;
            (void)os_delete_file(path.c_str());
        }
    }
}

int send_answer(connection* c, const app_answer& a);

// 1 when the connection is to be closed after this.
int on_bytes(app_server_state* s, connection* c) {
    if (c->want == 0) {
        http_request r = http_parse_head(c->in, doc_max_len);
        if (r.verdict == http_verdict::need_more) return 0;
        // A refused head is answered now, whatever follows it.
        c->want = r.verdict == http_verdict::ok ? r.head_len + r.body_len : c->in.size();
        app_answer refused;
        if (r.verdict == http_verdict::ok && !app_body_allowed(*s, c->in, &refused))
            return send_answer(c, refused);
        if (r.verdict == http_verdict::ok) c->in.reserve(static_cast<std::size_t>(c->want));
    }
    if (c->in.size() < c->want) return 0;
    return send_answer(c, app_handle(s, std::string_view(c->in).substr(0, static_cast<std::size_t>(c->want))));
}

// Sends the answer; 1 when the connection is to be closed after it.
int send_answer(connection* c, const app_answer& a) {
    int sent = os_send_within(c->sock.s, a.head.data(), static_cast<int>(a.head.size()), 5000);
    if (sent == 1 && !a.body.empty()) {
        // Documents may be larger than one send takes.
        std::size_t off = 0;
        while (sent == 1 && off < a.body.size()) {
            std::size_t n = a.body.size() - off;
            if (n > (1u << 20)) n = 1u << 20;
            sent = os_send_within(c->sock.s, a.body.data() + off, static_cast<int>(n), 5000);
            off += n;
        }
    }
    if (sent == 1 && a.keep_open) {
        c->tab = true;
        c->showing = a.showing;
        c->in.clear();
        c->in.shrink_to_fit();
        return 0;
    }
    return 1;
}

int tab_count(const std::vector<connection>& conns) {
    int n = 0;
    for (const connection& c : conns) n += c.tab ? 1 : 0;
    return n;
}

void note_showing(app_server_state* s, const std::vector<connection>& conns) {
    s->showing.clear();
    for (const connection& c : conns)
        if (c.tab && c.sock && c.showing) s->showing.push_back(c.showing);
}

}  // namespace

int app_server_main() {
    std::string logs = data_dir("logs");
    if (!logs.empty()) app_log_open(logs + os_path_separator() + "app.log");
    socket_handle listener(os_tcp_socket());
    if (!os_listen_loopback(listener.s, app_port, 32)) {
        app_log("not started: port 47616 in use", "");
        return 1;
    }
    app_server_state state;
    state.folder = data_dir("app");
    state.key = app_random_hex(app_token_len / 2);
    // Before the key: a tool that has seen the key may write its code next.
    if (!state.folder.empty()) clear_stale_launches(state.folder);
    if (state.folder.empty() || state.key.empty() || !write_key(state.folder, state.key)) {
        app_log("not started: no private folder for the server's key", state.folder);
        return 1;
    }
    state.recent = app_recent_load(state.folder);
    // The process id, so that whoever reads the log can tell which it was.
    app_log("app server started on 127.0.0.1:47616, process", std::to_string(os_process_id()));
    state.idle_since_ms = os_tick_ms();
    bool had_tab = false;

    std::vector<connection> conns;
    std::vector<os_socket> socks;
    std::vector<unsigned char> ready;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        std::uint32_t now = os_tick_ms();
        // Requests that stalled.
        for (connection& c : conns) {
            if (!c.tab && now - c.last_ms >= app_request_wait_ms) {
                app_log("no whole request within 10 s, connection closed", "");
                c.sock.reset();
            }
        }
        std::erase_if(conns, [](const connection& c) { return !c.sock; });
        int tabs = tab_count(conns);
        if (tabs > 0) {
            had_tab = true;
            state.idle_since_ms = now;
        }
        std::uint32_t idle_limit = had_tab ? app_idle_end_ms : static_cast<std::uint32_t>(app_code_life_ms);
        if (tabs == 0 && now - state.idle_since_ms >= idle_limit) break;

        socks.assign(1, listener.s);
        for (const connection& c : conns) socks.push_back(c.sock.s);
        ready.assign(socks.size(), 0);
        int wait = tabs == 0 ? static_cast<int>(idle_limit - (now - state.idle_since_ms)) : -1;
        if (!conns.empty()) wait = wait < 0 || wait > 1000 ? 1000 : wait;
        int n = os_wait_readable(socks.data(), static_cast<int>(socks.size()), ready.data(), wait);
        if (n < 0) break;
        if (n == 0) continue;
        now = os_tick_ms();
        std::size_t before = conns.size();
        for (std::size_t i = 0; i < before; i++) {
            connection& c = conns[i];
            if (!ready[i + 1]) continue;
            int got = os_recv(c.sock.s, buf.data(), static_cast<int>(buf.size()));
            if (got <= 0) {
                if (c.tab) app_log("tab closed", "");
                c.sock.reset();
                continue;
            }
            if (c.tab) continue;  // a tab sends nothing more; whatever it is, it is dropped
            c.last_ms = now;
            c.in.append(buf.data(), static_cast<std::size_t>(got));
            note_showing(&state, conns);
            if (on_bytes(&state, &c)) c.sock.reset();
        }
        if (ready[0]) {
            socket_handle s(os_accept(listener.s));
            if (s) {
                if (static_cast<int>(conns.size()) >= app_conn_max) {
                    app_log("all connections in use, new one closed", "");
                } else {
                    os_set_nodelay(s.s);
                    connection c;
                    c.sock = std::move(s);
                    c.last_ms = now;
                    conns.push_back(std::move(c));
                }
            }
        }
        // A tab over the limit is closed; its page finds the server away and
        // says so, keeping its edits.
        while (tab_count(conns) > app_tab_max) {
            for (connection& c : conns) {
                if (c.tab) {
                    app_log("too many tabs, oldest closed", "");
                    c.sock.reset();
                    break;
                }
            }
            std::erase_if(conns, [](const connection& c) { return !c.sock; });
        }
    }
    app_log("app server ended: no tab connected", "");
    (void)os_delete_file(app_key_path(state.folder).c_str());
    return 0;
}
