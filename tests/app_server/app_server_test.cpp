// The app server's answers, request bytes in, answer out, without sockets:
// the launch code's one use, the secret, the Host and Origin rules, and the
// save as a compare-and-swap on a real file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app_server/server.h"
#include "platform/clock.h"
#include "store/store.h"

namespace fs = std::filesystem;

namespace {

// Every test drives the server through this: it owns a fresh folder for the launch codes and the
// recent list, plus the state that app_handle changes. One fixture is one server, so a secret or
// opened document from an earlier request in a test still counts in the later ones.
struct fixture {
    fs::path dir;
    app_server_state state;
    fixture() {
        // mkdtemp writes the chosen name over the six X's in place, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/scrivlane-app-server-XXXXXX";
        dir = mkdtemp(tmpl);
        state.folder = dir.string();
        // A fixed key lets the proof test compute the expected answer itself.
        state.key = std::string(32, 'k');
    }
    ~fixture() { fs::remove_all(dir); }
    // Plays the launcher: writes a code file with a first line, the time it was made and then
    // files as given. Callers end each "file <path>" line themselves. The stream is a temporary,
    // so the file is flushed and closed before the code is returned and can be used.
    std::string code(std::int64_t made_ms, const std::string& files = "") {
        std::string c = app_random_hex(16);
        std::ofstream(app_code_path(state.folder, c))
            << "scrivlane-launch\n" << made_ms << "\n" << files;
        return c;
    }
    // Builds one whole request with the right Host and, by default, the matching Origin; a null
    // origin leaves that header out. Text in extra lands among the headers, so it must end in a
    // line break of its own, or the blank line that ends the head is lost.
    app_answer send(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& extra = "", const char* origin = "http://127.0.0.1:47616") {
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47616\r\n";
        if (origin) req += std::string("Origin: ") + origin + "\r\n";
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
        return app_handle(&state, req);
    }
    // Trades a code for a secret. The searched text is 10 characters long, so the 32 characters
    // behind it are the secret; a refused code gives an empty string.
    std::string secret_for(const std::string& c) {
        app_answer a = send("POST", "/api/session", c);
        std::size_t at = a.body.find("\"secret\":\"");
        return at == std::string::npos ? "" : a.body.substr(at + 10, 32);
    }
};

// "HTTP/1.1 " is 9 characters, so the number starts at offset 9 and atoi stops at the space behind
// it: "HTTP/1.1 200 OK" gives 200.
int status(const app_answer& a) { return std::atoi(a.head.c_str() + 9); }

TEST(AppServer, LaunchCodeIsGoodOnceAndAgainRevokes) {
    fixture f;
    std::string c = f.code(os_unix_ms());
    std::string secret = f.secret_for(c);
    ASSERT_EQ(secret.size(), 32u);
    // Using the code removes its file, which is what makes a second use fail.
    EXPECT_FALSE(fs::exists(app_code_path(f.state.folder, c)));
    std::string auth = "Authorization: Bearer " + secret + "\r\n";
    // This has to come before the code is sent again: that second try costs the first secret its
    // validity, as the 401 below shows.
    EXPECT_EQ(status(f.send("GET", "/api/documents", "", auth, nullptr)), 200);
    EXPECT_EQ(status(f.send("POST", "/api/session", c)), 403);
    EXPECT_EQ(status(f.send("GET", "/api/documents", "", auth, nullptr)), 401);
    // Made 61 seconds ago, the code is refused for its age alone, since its file exists and it was
    // not used before.
    EXPECT_EQ(status(f.send("POST", "/api/session", f.code(os_unix_ms() - 61000))), 403);
    // A code becomes part of a file path, so text that is not in a code's form gets 400, unlike
    // the 403 for a well-formed code that is not accepted.
    EXPECT_EQ(status(f.send("POST", "/api/session", "../../etc/passwd")), 400);
}

TEST(AppServer, HostOriginAndSecretRules) {
    fixture f;
    std::string auth = "Authorization: Bearer " + f.secret_for(f.code(os_unix_ms())) + "\r\n";
    // Built by hand because send fixes the Host. The name localhost is refused even with the right
    // port.
    EXPECT_EQ(status(app_handle(&f.state, "GET / HTTP/1.1\r\nHost: localhost:47616\r\n\r\n")), 421);
    // The secret is good here; the port, one off in the Origin, is enough for a 403.
    EXPECT_EQ(status(f.send("GET", "/api/documents", "", auth, "http://127.0.0.1:47617")), 403);
    // A POST must carry an Origin even with a good secret, while the GET requests in these tests
    // pass without one.
    EXPECT_EQ(status(f.send("POST", "/api/open", "/x", auth, nullptr)), 403);
    // Host and Origin are right and the secret has the right length, so the 401 comes from its
    // value.
    EXPECT_EQ(status(f.send("GET", "/api/documents", "", "Authorization: Bearer " + std::string(32, '0') + "\r\n")), 401);
    EXPECT_EQ(status(f.send("GET", "/api/documents", "", "Authorization: Basic eDp5\r\n")), 401);
    EXPECT_EQ(status(f.send("OPTIONS", "/api/documents")), 405);
    // The proof is asked for without a secret. Here the Origin rule is turned round: none gives
    // 200, and even the server's own gives 403.
    EXPECT_EQ(status(f.send("GET", "/proof/" + std::string(32, 'a'), "", "", nullptr)), 200);
    EXPECT_EQ(status(f.send("GET", "/proof/" + std::string(32, 'a'))), 403);
    EXPECT_EQ(f.send("GET", "/proof/" + std::string(32, 'a'), "", "", nullptr).body,
              app_proof(f.state.key, std::string(32, 'a')));
}

TEST(AppServer, LargeBodiesOnlyForASaveWithTheSecret) {
    fixture f;
    std::string secret = f.secret_for(f.code(os_unix_ms()));
    // Gives the head alone, announcing 100000 bytes that are not there: app_body_allowed has to
    // decide from the head.
    auto head = [](const std::string& method, const std::string& path, const std::string& auth) {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47616\r\nOrigin: http://127.0.0.1:47616\r\n" +
               auth + "Content-Length: 100000\r\n\r\n";
    };
    app_answer refused;
    // A save without the secret is refused, and the answer to send back is put into refused.
    EXPECT_EQ(app_body_allowed(f.state, head("PUT", "/api/document/1", ""), &refused), 0);
    EXPECT_EQ(status(refused), 413);
    // The same secret does not help a request that is no save; the PUT below differs in method and
    // path and is let through.
    EXPECT_EQ(app_body_allowed(f.state, head("POST", "/api/open", "Authorization: Bearer " + secret + "\r\n"), &refused), 0);
    EXPECT_EQ(app_body_allowed(f.state, head("PUT", "/api/document/1", "Authorization: Bearer " + secret + "\r\n"), &refused), 1);
}

TEST(AppServer, SaveIsACompareAndSwap) {
    fixture f;
    fs::path doc = f.dir / "d.html";
    std::ofstream(doc) << "<body>one</body>";
    // The launch names the file, which makes it document 1 of this server.
    std::string auth =
        "Authorization: Bearer " + f.secret_for(f.code(os_unix_ms(), "file " + doc.string() + "\n")) + "\r\n";
    char v1[version_text_size];
    // 16 is the byte length of the text: 6 for the start tag, 3 for "one" and 7 for the end tag.
    doc_version("<body>one</body>", 16, v1);
    // A stale base: nothing written, the file's bytes and version answered.
    app_answer a = f.send("PUT", "/api/document/1", "<body>two</body>",
                          auth + "Scrivlane-Base: 0000000000000000\r\n");
    EXPECT_EQ(status(a), 409);
    EXPECT_EQ(a.body, "<body>one</body>");
    // The refusal carries the current version, so a client can compare the returned bytes and save
    // again on that base.
    EXPECT_NE(a.head.find(std::string("Scrivlane-Version: ") + v1), std::string::npos);
    a = f.send("PUT", "/api/document/1", "<body>two</body>", auth + "Scrivlane-Base: " + v1 + "\r\n");
    EXPECT_EQ(status(a), 200) << a.body;
    // Reads the file itself, since a 200 alone would not show that the bytes reached the disk.
    std::ifstream in(doc);
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, "<body>two</body>");
    // The same base again is stale now.
    EXPECT_EQ(status(f.send("PUT", "/api/document/1", "<body>3</body>", auth + "Scrivlane-Base: " + v1 + "\r\n")), 409);
    // No document 2 was opened, and that is answered with 404 before the stale base could give a
    // 409.
    EXPECT_EQ(status(f.send("PUT", "/api/document/2", "x", auth + "Scrivlane-Base: " + v1 + "\r\n")), 404);
}

// The person's recent documents: kept newest first, bounded, in a file only
// this user can read, read back only when it is that file as written here.
TEST(AppServer, RecentListIsBoundedPrivateAndReadBack) {
    fixture f;
    // Twelve notes against a limit of ten leave 11 down to 2. Noting 5 again then moves it to the
    // front; were it added a second time, 2 would have dropped off the end.
    for (int i = 0; i < 12; i++) app_recent_note(&f.state, "/d/" + std::to_string(i) + ".html");
    app_recent_note(&f.state, "/d/5.html");
    fs::path list = app_recent_path(f.state.folder);
    struct stat st;
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    // The mask leaves out the file type bits, so this compares the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> want = {"/d/5.html", "/d/11.html", "/d/10.html", "/d/9.html", "/d/8.html",
                                     "/d/7.html", "/d/6.html",  "/d/4.html",  "/d/3.html", "/d/2.html"};
    EXPECT_EQ(f.state.recent, want);
    EXPECT_EQ(app_recent_load(f.state.folder), want);
    // No temporary file may be left beside the list once it is written.
    EXPECT_FALSE(fs::exists(list.string() + ".tmp"));
    // A path with a line break would split into two entries: not kept.
    app_recent_note(&f.state, "/d/x\n/etc/passwd");
    EXPECT_EQ(app_recent_load(f.state.folder), want);
}

TEST(AppServer, RecentListNotAsWrittenIsIgnored) {
    // With the slash put before it in the table, the entry is one byte longer than app_path_max.
    const std::string longest(app_path_max, '/');
    struct row {
        const char* what;
        std::string text;
        unsigned mode;
    };
    // Each row breaks one rule, and the whole list must then be dropped: in the first, "/a.html"
    // is a good entry and still is not returned. The NUL row gives its length, 9, because the text
    // would otherwise end at the NUL.
    const row rows[] = {
        {"a relative path", "/a.html\nb.html\n", 0600},
        {"an empty line", "/a.html\n\n", 0600},
        {"a cut-off last line", "/a.html\n/b.ht", 0600},
        {"a NUL", std::string("/a\0.html\n", 9), 0600},
        {"a carriage return", "/a.html\r\n", 0600},
        {"a path too long", "/" + longest + "\n", 0600},
        {"more entries than kept", [] {
             std::string s;
             // Counting up to and including app_recent_max makes one entry too many.
             for (std::size_t i = 0; i <= app_recent_max; i++) s += "/" + std::to_string(i) + "\n";
             return s;
         }(), 0600},
        {"readable by others", "/a.html\n", 0644},
        {"writable by the group", "/a.html\n", 0620},
    };
    for (const row& r : rows) {
        fixture f;
        fs::path list = app_recent_path(f.state.folder);
        std::ofstream(list, std::ios::binary) << r.text;
        // Set by chmod because the mode of a newly made file depends on the umask.
        ASSERT_EQ(chmod(list.c_str(), r.mode), 0);
        EXPECT_TRUE(app_recent_load(f.state.folder).empty()) << r.what;
    }
    fixture f;
    fs::path list = app_recent_path(f.state.folder);
    // The counterpart to the rows: the plain text with mode 0600 loads, so the refusals above come
    // from what each row names.
    std::ofstream(list) << "/a.html\n";
    ASSERT_EQ(chmod(list.c_str(), 0600), 0);
    EXPECT_EQ(app_recent_load(f.state.folder), std::vector<std::string>{"/a.html"});
    // A link to a good list is not the list.
    fs::path elsewhere = f.dir / "elsewhere";
    // Renaming keeps content, mode and owner, so the link below leads to the very file that was
    // just accepted.
    fs::rename(list, elsewhere);
    fs::create_symlink(elsewhere, list);
    EXPECT_TRUE(app_recent_load(f.state.folder).empty());
    // Another user's file, though in the form written here (root may make one).
    fs::remove(list);
    fs::rename(elsewhere, list);
    // Giving a file away takes root, so other users skip this part. Root can read the file
    // whatever its mode, so an empty result here comes from the owner check.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(list.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(app_recent_load(f.state.folder).empty());
    }
}

// The server's answers use the list: the documents a page opens by path are
// noted, and the documents answer offers them.
TEST(AppServer, OpenedDocumentsAreOfferedAsRecent) {
    fixture f;
    fs::path doc = f.dir / "d.html";
    std::ofstream(doc) << "<body>one</body>";
    std::string auth = "Authorization: Bearer " + f.secret_for(f.code(os_unix_ms())) + "\r\n";
    EXPECT_EQ(status(f.send("POST", "/api/open", doc.string(), auth)), 200);
    EXPECT_EQ(app_recent_load(f.state.folder), std::vector<std::string>{doc.string()});
    app_answer a = f.send("GET", "/api/documents", "", auth, nullptr);
    // The closing bracket right behind the entry shows that it is the sole one. The name is the
    // last part of the path.
    EXPECT_NE(a.body.find("\"recent\":[{\"name\":\"d.html\",\"path\":\"" + doc.string() + "\"}]"),
              std::string::npos) << a.body;
}

// What a link opens: the newest of the agent's documents, unless a tab has
// a document open; then none, and the page is told to offer the list.
TEST(AppServer, LinkOpensNoneWhileATabShowsADocument) {
    fixture f;
    // Set by hand, as if a tab had reported document 1; nothing has been opened in this state yet.
    f.state.showing = {1};
    app_answer a = f.send("POST", "/api/session", f.code(os_unix_ms()));
    EXPECT_EQ(status(a), 200);
    EXPECT_NE(a.body.find("\"open\":null,\"choose\":true"), std::string::npos) << a.body;
    // A launch that names its file opens it all the same.
    fs::path doc = f.dir / "d.html";
    std::ofstream(doc) << "<body>one</body>";
    // This second session replaces the first one's secret, so the requests below take theirs from
    // this answer.
    a = f.send("POST", "/api/session", f.code(os_unix_ms(), "file " + doc.string() + "\n"));
    EXPECT_NE(a.body.find("\"open\":1"), std::string::npos) << a.body;
    // The alive request takes the number of a document this server opened only.
    std::string auth = "Authorization: Bearer " + a.body.substr(a.body.find("\"secret\":\"") + 10, 32) + "\r\n";
    // The number is read from the answer's showing field: 1 was opened by the launch above, while
    // 7 and "x" give 0, which stands for no document.
    EXPECT_EQ(f.send("GET", "/api/alive?document=1", "", auth, nullptr).showing, 1);
    EXPECT_EQ(f.send("GET", "/api/alive?document=7", "", auth, nullptr).showing, 0);
    EXPECT_EQ(f.send("GET", "/api/alive?document=x", "", auth, nullptr).showing, 0);
    EXPECT_TRUE(f.send("GET", "/api/alive", "", auth, nullptr).keep_open);
}

}  // namespace
