// The app server's answers, request bytes in, answer out, without sockets:
// the launch code's one use, the secret, the Host and Origin rules, and the
// save as a compare-and-swap on a real file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_server/server.h"
#include "platform/clock.h"
#include "store/store.h"

namespace fs = std::filesystem;

namespace {

struct fixture {
    fs::path dir;
    app_server_state state;
    fixture() {
        char tmpl[] = "/tmp/scrivlane-app-server-XXXXXX";
        dir = mkdtemp(tmpl);
        state.folder = dir.string();
        state.key = std::string(32, 'k');
    }
    ~fixture() { fs::remove_all(dir); }
    std::string code(std::int64_t made_ms, const std::string& files = "") {
        std::string c = app_random_hex(16);
        std::ofstream(app_code_path(state.folder, c))
            << "scrivlane-launch\n" << made_ms << "\n" << files;
        return c;
    }
    app_answer send(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& extra = "", const char* origin = "http://127.0.0.1:47616") {
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47616\r\n";
        if (origin) req += std::string("Origin: ") + origin + "\r\n";
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
        return app_handle(&state, req);
    }
    std::string secret_for(const std::string& c) {
        app_answer a = send("POST", "/api/session", c);
        std::size_t at = a.body.find("\"secret\":\"");
        return at == std::string::npos ? "" : a.body.substr(at + 10, 32);
    }
};

int status(const app_answer& a) { return std::atoi(a.head.c_str() + 9); }

TEST(AppServer, LaunchCodeIsGoodOnceAndAgainRevokes) {
    fixture f;
    std::string c = f.code(os_unix_ms());
    std::string secret = f.secret_for(c);
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_FALSE(fs::exists(app_code_path(f.state.folder, c)));
    std::string auth = "Authorization: Bearer " + secret + "\r\n";
    EXPECT_EQ(status(f.send("GET", "/api/documents", "", auth, nullptr)), 200);
    EXPECT_EQ(status(f.send("POST", "/api/session", c)), 403);
    EXPECT_EQ(status(f.send("GET", "/api/documents", "", auth, nullptr)), 401);
    EXPECT_EQ(status(f.send("POST", "/api/session", f.code(os_unix_ms() - 61000))), 403);
    EXPECT_EQ(status(f.send("POST", "/api/session", "../../etc/passwd")), 400);
}

TEST(AppServer, HostOriginAndSecretRules) {
    fixture f;
    std::string auth = "Authorization: Bearer " + f.secret_for(f.code(os_unix_ms())) + "\r\n";
    EXPECT_EQ(status(app_handle(&f.state, "GET / HTTP/1.1\r\nHost: localhost:47616\r\n\r\n")), 421);
    EXPECT_EQ(status(f.send("GET", "/api/documents", "", auth, "http://127.0.0.1:47617")), 403);
    EXPECT_EQ(status(f.send("POST", "/api/open", "/x", auth, nullptr)), 403);
    EXPECT_EQ(status(f.send("GET", "/api/documents", "", "Authorization: Bearer " + std::string(32, '0') + "\r\n")), 401);
    EXPECT_EQ(status(f.send("GET", "/api/documents", "", "Authorization: Basic eDp5\r\n")), 401);
    EXPECT_EQ(status(f.send("OPTIONS", "/api/documents")), 405);
    EXPECT_EQ(status(f.send("GET", "/proof/" + std::string(32, 'a'), "", "", nullptr)), 200);
    EXPECT_EQ(status(f.send("GET", "/proof/" + std::string(32, 'a'))), 403);
    EXPECT_EQ(f.send("GET", "/proof/" + std::string(32, 'a'), "", "", nullptr).body,
              app_proof(f.state.key, std::string(32, 'a')));
}

TEST(AppServer, LargeBodiesOnlyForASaveWithTheSecret) {
    fixture f;
    std::string secret = f.secret_for(f.code(os_unix_ms()));
    auto head = [](const std::string& method, const std::string& path, const std::string& auth) {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47616\r\nOrigin: http://127.0.0.1:47616\r\n" +
               auth + "Content-Length: 100000\r\n\r\n";
    };
    app_answer refused;
    EXPECT_EQ(app_body_allowed(f.state, head("PUT", "/api/document/1", ""), &refused), 0);
    EXPECT_EQ(status(refused), 413);
    EXPECT_EQ(app_body_allowed(f.state, head("POST", "/api/open", "Authorization: Bearer " + secret + "\r\n"), &refused), 0);
    EXPECT_EQ(app_body_allowed(f.state, head("PUT", "/api/document/1", "Authorization: Bearer " + secret + "\r\n"), &refused), 1);
}

TEST(AppServer, SaveIsACompareAndSwap) {
    fixture f;
    fs::path doc = f.dir / "d.html";
    std::ofstream(doc) << "<body>one</body>";
    std::string auth =
        "Authorization: Bearer " + f.secret_for(f.code(os_unix_ms(), "file " + doc.string() + "\n")) + "\r\n";
    char v1[version_text_size];
    doc_version("<body>one</body>", 16, v1);
    // A stale base: nothing written, the file's bytes and version answered.
    app_answer a = f.send("PUT", "/api/document/1", "<body>two</body>",
                          auth + "Scrivlane-Base: 0000000000000000\r\n");
    EXPECT_EQ(status(a), 409);
    EXPECT_EQ(a.body, "<body>one</body>");
    EXPECT_NE(a.head.find(std::string("Scrivlane-Version: ") + v1), std::string::npos);
    a = f.send("PUT", "/api/document/1", "<body>two</body>", auth + "Scrivlane-Base: " + v1 + "\r\n");
    EXPECT_EQ(status(a), 200) << a.body;
    std::ifstream in(doc);
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, "<body>two</body>");
    // The same base again is stale now.
    EXPECT_EQ(status(f.send("PUT", "/api/document/1", "<body>3</body>", auth + "Scrivlane-Base: " + v1 + "\r\n")), 409);
    EXPECT_EQ(status(f.send("PUT", "/api/document/2", "x", auth + "Scrivlane-Base: " + v1 + "\r\n")), 404);
}

}  // namespace
