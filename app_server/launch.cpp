// `scrivlane app`: the tool's side of the app server. It finds this user's
// server on the port (or starts one), leaves a launch code and a launch
// page in the private folder, and opens the page, which takes the browser
// to the app with the code. The code never appears on a command line: the
// browser is given the page's path only.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_server/app.h"
#include "app_server/bundle.h"
#include "app_server/server.h"
#include "base/base.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/process.h"
#include "store/store.h"

namespace {

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

const char app_usage[] =
    "usage: scrivlane app [FILE...]       the person's app in the browser, FILEs in its list\n"
    "       scrivlane app --link URL      the same, as the handler of web+scrivlane: links\n"
    "       scrivlane app --register      (Windows) make this scrivlane handle those links\n"
    "       scrivlane app --unregister    (Windows) undo --register\n";

enum class found { ours, none, foreign };

// Asks the server on the port to prove that it knows the key in this user's
// private folder. Another user may hold the port first; their server could
// then give the person's browser a page of its own.
found ask_proof(const std::string& folder) {
    socket_handle sock(os_tcp_socket());
    if (!sock || !os_connect_loopback(sock.s, app_port, 1000)) return found::none;
    std::string nonce = app_random_hex(app_token_len / 2);
    if (nonce.empty()) return found::foreign;
    std::string request = "GET /proof/" + nonce + " HTTP/1.1\r\nHost: " + app_host +
                          "\r\nConnection: close\r\n\r\n";
    if (os_send_within(sock.s, request.data(), static_cast<int>(request.size()), 2000) != 1)
        return found::foreign;
    os_set_recv_timeout(sock.s, 3000);
    std::string reply;
    char buf[1024];
    for (;;) {
        int n = os_recv(sock.s, buf, sizeof buf);
        if (n <= 0 || reply.size() > 8192) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    doc_buffer key = read_whole_file(app_key_path(folder).c_str());
    std::size_t body = reply.find("\r\n\r\n");
    if (!key || !reply.starts_with("HTTP/1.1 200 ") || body == std::string::npos)
        return found::foreign;
    std::string expected = app_proof(key.view(), nonce);
    return !expected.empty() && reply.substr(body + 4) == expected ? found::ours : found::foreign;
}

found ensure_server(const std::string& folder) {
    found f = ask_proof(folder);
    // A server of ours that another `scrivlane app` has just started may be
    // listening before its key is written: it is given a second to prove.
    for (int i = 0; f == found::foreign && i < 10; i++) {
        os_sleep_ms(100);
        f = ask_proof(folder);
    }
    if (f != found::none) return f;
    if (!os_start_self("app-server")) return found::none;
    std::uint32_t start = os_tick_ms();
    while (os_tick_ms() - start < 5000) {
        os_sleep_ms(50);
        f = ask_proof(folder);
        if (f == found::ours) return f;
    }
    return f;
}

// Creates the file new, readable only by this user, with these bytes.
int write_private(const std::string& path, const std::string& text) {
    os_file f(os_fopen_new(path.c_str(), nullptr));
    if (!f) return 0;
    return write_all_and_close(&f, text.data(), text.size());
}

std::string launch_page(const std::string& code) {
    std::string url = std::string(app_origin) + "/#code=" + code;
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta http-equiv=\"refresh\" content=\"0; url=" + url + "\">\n"
           "<title>Scrivlane</title></head>\n"
           "<body><script>location.replace(" "'" + url + "'" ");</script>\n"
           "<p><a href=\"" + url + "\">Open Scrivlane</a></p></body></html>\n";
}

int open_app(const std::vector<std::string>& files) {
    if (app_file_count == 0) {
        say("error: this scrivlane was built without the app (Node.js was missing when it was "
            "built); the .deb and the zip hold it\n");
        return 2;
    }
    std::string folder = data_dir("app");
    if (folder.empty()) {
        say("error: no data folder for the app (HOME or LOCALAPPDATA is not set)\n");
        return 2;
    }
    std::string code_text = "scrivlane-launch\n" + std::to_string(os_unix_ms()) + "\n";
    for (const std::string& f : files) {
        if (os_file_size(f.c_str()) < 0) {
            say("error: cannot read " + f + "\n");
            return 2;
        }
        std::string real = os_full_path(f.c_str());
        if (real.empty()) {
            say("error: cannot read " + f + "\n");
            return 2;
        }
        if (real.find('\n') != std::string::npos) {
            say("error: cannot open " + f + " in the app: its path holds a line break\n");
            return 2;
        }
        code_text += "file " + real + "\n";
    }
    found f = ensure_server(folder);
    if (f == found::foreign) {
        say("error: 127.0.0.1:47616 is held by a program that is not your app server; "
            "nothing was opened\n");
        return 2;
    }
    if (f == found::none) {
        say("error: the app server did not start on 127.0.0.1:47616\n");
        return 2;
    }
    std::string code = app_random_hex(app_token_len / 2);
    std::string page = app_launch_page_path(folder, code);
    if (code.empty() || !write_private(app_code_path(folder, code), code_text) ||
        !write_private(page, launch_page(code))) {
        say("error: cannot write the launch page in " + folder + "\n");
        return 2;
    }
    if (!os_getenv("SCRIVLANE_NO_LINK").empty()) {
        say("app: the browser was not opened (SCRIVLANE_NO_LINK is set); open " + page + "\n");
        return 0;
    }
    os_open_link(page.c_str());
    say(std::string("app: ") + app_origin + "/ opened in the browser\n");
    return 0;
}

}  // namespace

int app_main(int argc, const char* const* argv) {
    std::vector<std::string> files;
    if (argc >= 3 && std::strcmp(argv[2], "--link") == 0) {
        // The link names no file; what it opens is the session's list.
        if (argc != 4) {
            say(app_usage);
            return 2;
        }
        return open_app(files);
    }
    if (argc == 3 && (std::strcmp(argv[2], "--register") == 0 ||
                      std::strcmp(argv[2], "--unregister") == 0))
        return app_register(std::strcmp(argv[2], "--register") == 0);
    for (int i = 2; i < argc; i++) {
        if (argv[i][0] == '-' && argv[i][1] == '-') {
            say(app_usage);
            return 2;
        }
        files.emplace_back(argv[i]);
    }
    return open_app(files);
}

#ifdef _WIN32
int app_register(bool on) {
    static const char scheme[] = "web+scrivlane";
    if (!on) {
        if (!os_unregister_url_scheme(scheme)) {
            say("error: cannot remove HKCU\\Software\\Classes\\web+scrivlane: " +
                os_error_text(os_last_error()) + "\n");
            return 2;
        }
        say("app: web+scrivlane: links are no longer opened by this scrivlane\n");
        return 0;
    }
    // The link arrives as the one argument behind --link.
    std::string command = "\"";
    command += os_self_exe();
    command += "\" app --link \"%1\"";
    if (!os_register_url_scheme(scheme, "URL:Scrivlane", command.c_str())) {
        say("error: cannot write HKCU\\Software\\Classes\\web+scrivlane: " +
            os_error_text(os_last_error()) + "\n");
        return 2;
    }
    say("app: web+scrivlane: links now open the app through " + os_self_exe() + "\n");
    return 0;
}
#else
int app_register(bool /*on*/) {
    say("error: --register and --unregister are for Windows; on Linux the package's desktop "
        "entry handles web+scrivlane: links\n");
    return 2;
}
#endif
