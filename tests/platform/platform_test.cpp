// The platform layer's promises that the modules above it rely on, checked
// the same way on every platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/pages.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

// Every folder temp_folder made, removed with all it holds once the tests
// have run, whatever their outcome.
std::vector<std::string>& made_folders() {
    static std::vector<std::string> made;
    return made;
}

class remove_made_folders : public testing::Environment {
public:
    void TearDown() override {
        for (const std::string& dir : made_folders()) {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::path(dir), ec);
        }
    }
};
testing::Environment* const cleanup = testing::AddGlobalTestEnvironment(new remove_made_folders);

std::string temp_folder(const char* name) {
    std::string root = os_getenv("TMPDIR");
    if (root.empty()) root = os_getenv("TEMP");
    if (root.empty()) root = "/tmp";
    std::string dir = root + os_path_separator() + "scrivlane-platform-" + name + "-" +
                      std::to_string(os_unix_ms());
    (void)os_make_dir(dir.c_str());
    made_folders().push_back(dir);
    return dir + os_path_separator();
}

void write_text(const std::string& path, const char* text) {
    os_file f(os_fopen(path.c_str(), "wb"));
    ASSERT_TRUE(f);
    std::fwrite(text, 1, std::strlen(text), f.f);
}

std::string read_text(const std::string& path) {
    os_file f(os_fopen(path.c_str(), "rb"));
    if (!f) return "(missing)";
    std::string s;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.f)) > 0) s.append(buf, n);
    return s;
}

}  // namespace

TEST(digest, websocket_sample_key_gives_the_published_accept_value) {
    const char joined[] = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[20];
    ASSERT_TRUE(os_sha1(joined, std::strlen(joined), sha));
    char b64[64];
    ASSERT_TRUE(os_base64(sha, 20, b64, sizeof b64));
    EXPECT_STREQ(b64, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(digest, base64_pads_short_input_and_refuses_a_small_buffer) {
    struct { const char* in; const char* want; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
    };
    for (auto& c : cases) {
        char out[32];
        ASSERT_TRUE(os_base64(reinterpret_cast<const unsigned char*>(c.in), std::strlen(c.in),
                              out, sizeof out))
            << c.in;
        EXPECT_STREQ(out, c.want) << c.in;
    }
    char tiny[4];
    EXPECT_FALSE(os_base64(reinterpret_cast<const unsigned char*>("foo"), 3, tiny, sizeof tiny));
}

TEST(environment, set_read_and_remove) {
    ASSERT_TRUE(os_setenv("SCRIVLANE_PLATFORM_TEST", "v\xc3\xa4lue"));
    EXPECT_EQ(os_getenv("SCRIVLANE_PLATFORM_TEST"), "v\xc3\xa4lue");
    std::string long_value(1000, 'x');
    ASSERT_TRUE(os_setenv("SCRIVLANE_PLATFORM_TEST", long_value.c_str()));
    EXPECT_EQ(os_getenv("SCRIVLANE_PLATFORM_TEST"), long_value);
    ASSERT_TRUE(os_setenv("SCRIVLANE_PLATFORM_TEST", nullptr));
    EXPECT_EQ(os_getenv("SCRIVLANE_PLATFORM_TEST"), "");
}

TEST(files, replace_overwrites_and_list_finds_by_suffix) {
    std::string dir = temp_folder("files");
    write_text(dir + "a.html", "old");
    write_text(dir + "new.tmp", "new");
    ASSERT_TRUE(os_replace_file((dir + "new.tmp").c_str(), (dir + "a.html").c_str()));
    EXPECT_EQ(read_text(dir + "a.html"), "new");
    EXPECT_EQ(read_text(dir + "new.tmp"), "(missing)");

    write_text(dir + "b.html", "");
    write_text(dir + "c.txt", "");
    std::string folder = dir.substr(0, dir.size() - 1);
    auto names = os_list_dir(folder.c_str(), ".html");
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "a.html");
    EXPECT_EQ(names[1], "b.html");

    EXPECT_TRUE(os_delete_file((dir + "a.html").c_str()));
    EXPECT_FALSE(os_delete_file((dir + "a.html").c_str()));
}

// What the app server takes its recent list from: a file this user made,
// private; not a folder, nor a missing name.
TEST(files, a_private_file_is_one_of_this_users_own) {
    std::string dir = temp_folder("private");
    std::string path = dir + "list";
    {
        os_file f(os_fopen_new(path.c_str(), nullptr));
        ASSERT_TRUE(f);
    }
    EXPECT_EQ(os_file_is_private(path.c_str()), 1);
    EXPECT_EQ(os_file_is_private((dir + "missing").c_str()), 0);
    EXPECT_EQ(os_file_is_private(dir.substr(0, dir.size() - 1).c_str()), 0);
#ifndef _WIN32
    namespace fs = std::filesystem;
    fs::permissions(path, fs::perms::group_read, fs::perm_options::add);
    EXPECT_EQ(os_file_is_private(path.c_str()), 0);
    fs::permissions(path, fs::perms::group_read, fs::perm_options::remove);
    fs::create_symlink(path, dir + "link");
    EXPECT_EQ(os_file_is_private((dir + "link").c_str()), 0);
    EXPECT_EQ(os_file_is_private(path.c_str()), 1);
#endif
}

TEST(errors, a_failure_keeps_the_os_reason_for_its_own_thread) {
    std::string dir = temp_folder("errors");
    // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
    const int not_found = 2;
    std::string missing = dir + "missing.html";
    EXPECT_EQ(os_fopen(missing.c_str(), "rb"), nullptr);
    EXPECT_EQ(os_last_error(), not_found);
    EXPECT_FALSE(os_error_text(os_last_error()).empty());
    // Another thread has its own: nothing failed there.
    int seen = -1;
    std::thread([&] { seen = os_last_error(); }).join();
    EXPECT_EQ(seen, 0);
    // A success leaves the reason of the last failure alone.
    write_text(dir + "here.html", "x");
    os_file f(os_fopen((dir + "here.html").c_str(), "rb"));
    EXPECT_TRUE(f);
    EXPECT_EQ(os_last_error(), not_found);
    // The other operations that fail say why too.
    EXPECT_FALSE(os_delete_file(missing.c_str()));
    EXPECT_EQ(os_last_error(), not_found);
}

TEST(files, identity_tells_a_rewritten_or_replaced_file_from_the_one_read) {
    std::string dir = temp_folder("identity");
    std::string path = dir + "doc.html";
    write_text(path, "abc");
    os_file_id read_id, path_id;
    {
        os_file f(os_fopen(path.c_str(), "rb"));
        ASSERT_TRUE(f);
        ASSERT_TRUE(os_file_identity_open(f.f, &read_id));
    }
    ASSERT_TRUE(os_file_identity(path.c_str(), &path_id));
    EXPECT_TRUE(read_id == path_id) << "the open file and its path disagree";
    EXPECT_EQ(read_id.size, 3u);

    // Grown in place: the same file, another size.
    {
        os_file f(os_fopen(path.c_str(), "ab"));
        ASSERT_TRUE(f);
        std::fputc('d', f.f);
    }
    ASSERT_TRUE(os_file_identity(path.c_str(), &path_id));
    EXPECT_EQ(path_id.index, read_id.index);
    EXPECT_FALSE(path_id == read_id);

    // Replaced by a rename with bytes of the same size: another file.
    os_file_id before = path_id;
    write_text(dir + "other", "wxyz");
    ASSERT_TRUE(os_replace_file((dir + "other").c_str(), path.c_str()));
    ASSERT_TRUE(os_file_identity(path.c_str(), &path_id));
    EXPECT_EQ(path_id.size, before.size);
    EXPECT_FALSE(path_id == before);

    // Only its metadata changed (the read-only flag, the permission bits):
    // size and last-write time stay, the change time moves.
    before = path_id;
    os_sleep_ms(20);
    std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    ASSERT_TRUE(os_file_identity(path.c_str(), &path_id));
    EXPECT_EQ(path_id.write_time, before.write_time);
    EXPECT_FALSE(path_id == before) << "a metadata change is not in the identity";
    std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);

    (void)os_delete_file(path.c_str());
    EXPECT_FALSE(os_file_identity(path.c_str(), &path_id));
}

TEST(files, a_lock_is_exclusive_and_its_file_goes_with_it) {
    std::string path = temp_folder("lock") + "doc.lock";
    {
        os_lock first = os_lock_acquire(path.c_str(), 1000);
        ASSERT_TRUE(first.held());
        os_lock second = os_lock_acquire(path.c_str(), 50);
        EXPECT_FALSE(second.held());
    }
    EXPECT_EQ(read_text(path), "(missing)");
    os_lock again = os_lock_acquire(path.c_str(), 1000);
    EXPECT_TRUE(again.held());
}

#ifdef _WIN32
TEST(files, a_lock_file_that_refuses_access_fails_at_once) {
    std::string dir = temp_folder("lock-denied");
    // A folder in the lock file's place: opening it for writing is denied.
    std::string folder = dir + "folder.lock";
    ASSERT_TRUE(os_make_dir(folder.c_str()));
    std::uint32_t start = os_tick_ms();
    os_lock lock = os_lock_acquire(folder.c_str(), 60000);
    std::uint32_t spent = os_tick_ms() - start;
    EXPECT_FALSE(lock.held());
    EXPECT_NE(os_last_error(), 0);
    // Not the whole wait: a refusal does not go away by waiting.
    EXPECT_LT(spent, 30000u);
}

// A lock file that may be read but not written (left read-only, or another
// user's) is locked all the same, by an open that shares nothing, and stays
// when released. Wine run as root lets anyone write it, and then the lock
// is the usual one (which removes the file).
TEST(files, a_read_only_lock_file_locks_and_stays) {
    namespace fs = std::filesystem;
    std::string path = temp_folder("lock-read-only") + "doc.lock";
    write_text(path, "");
    fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
    {
        os_lock first = os_lock_acquire(path.c_str(), 1000);
        ASSERT_TRUE(first.held());
        os_lock second = os_lock_acquire(path.c_str(), 50);
        EXPECT_FALSE(second.held());
        if (!first.keep_file) GTEST_SKIP() << "the read-only file was writable here";
    }
    EXPECT_EQ(read_text(path), "");
    os_lock again = os_lock_acquire(path.c_str(), 1000);
    EXPECT_TRUE(again.held());
    again.release();
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
}
#endif

#ifndef _WIN32
// A link planted under the lock's name (by someone who can write the folder)
// must neither create the file it points to nor be taken as the lock.
TEST(files, a_lock_is_never_taken_through_a_link) {
    namespace fs = std::filesystem;
    std::string dir = temp_folder("lock-link");
    std::string path = dir + "doc.lock";
    std::string victim = dir + "victim";
    fs::create_symlink(victim, path);  // dangling
    os_lock lock = os_lock_acquire(path.c_str(), 200);
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(fs::exists(victim));
    write_text(victim, "keep");  // and to a file that exists
    os_lock again = os_lock_acquire(path.c_str(), 200);
    EXPECT_FALSE(again.held());
    EXPECT_EQ(read_text(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(path));
}

TEST(processes, programs_are_found_only_in_absolute_path_folders) {
    std::string dir = temp_folder("path");
    std::string program = "scrivlane-test-opener";
    write_text(dir + program, "#!/bin/sh\n");
    std::filesystem::permissions(dir + program, std::filesystem::perms::owner_all);
    std::string folder = dir.substr(0, dir.size() - 1);
    std::string saved_path = os_getenv("PATH");
    std::filesystem::path saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    struct { const char* name; std::string path; std::string want; } cases[] = {
        {"absolute folder", "/nonexistent:" + folder, dir + program},
        {"empty entries name the working folder", ":/nonexistent:", ""},
        {"so does a lone empty entry", ":", ""},
        {"relative entries", ".:./:../" + folder.substr(folder.rfind('/') + 1), ""},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(os_setenv("PATH", c.path.c_str()));
        EXPECT_EQ(os_find_on_path(program.c_str()), c.want) << c.name;
    }
    // Unset or empty: the system's default path, never the working folder.
    write_text(dir + "sh", "#!/bin/sh\n");
    std::filesystem::permissions(dir + "sh", std::filesystem::perms::owner_all);
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        ASSERT_TRUE(os_setenv("PATH", unset));
        EXPECT_EQ(os_find_on_path(program.c_str()), "");
        std::string sh = os_find_on_path("sh");
        EXPECT_TRUE(sh == "/bin/sh" || sh == "/usr/bin/sh") << sh;
    }
    std::filesystem::current_path(saved_cwd);
    (void)os_setenv("PATH", saved_path.empty() ? nullptr : saved_path.c_str());
}
#endif

TEST(pages, a_reservation_is_zeroed_writable_and_aligned_for_huge_pages) {
    std::size_t mapped = 0;
    EXPECT_EQ(os_pages_reserve(os_pages_min - 1, &mapped), nullptr);
    // Far more than is touched: only the pages written take memory.
    const std::size_t len = std::size_t{64} << 20;
    char* p = static_cast<char*>(os_pages_reserve(len, &mapped));
    // Null where the platform offers no such memory (Windows, the
    // sanitizers), and the callers use the heap.
    if (!p) GTEST_SKIP() << "no reserved pages on this platform";
    EXPECT_GE(mapped, len);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % os_pages_min, 0u);
    for (std::size_t at : {std::size_t{0}, os_pages_min - 1, os_pages_min, len / 2, len - 1}) {
        EXPECT_EQ(p[at], 0) << at;
        p[at] = 'x';
        EXPECT_EQ(p[at], 'x') << at;
    }
    os_pages_free(p, mapped);
}

TEST(threads, the_processors_are_those_the_process_may_use) {
    // At least one, and no more than the machine has online (an affinity
    // mask, as under taskset or a container's cpuset, only lowers it).
    const int n = os_processor_count();
    EXPECT_GE(n, 1);
    const unsigned online = std::thread::hardware_concurrency();
    if (online > 0) {
        EXPECT_LE(static_cast<unsigned>(n), online);
    }
    // A nap returns.
    os_thread_nap();
}

TEST(time, clocks_move_forward) {
    std::int64_t wall = os_unix_ms();
    EXPECT_GT(wall, 1700000000000LL);  // after November 2023
    std::uint32_t t0 = os_tick_ms();
    os_sleep_ms(30);
    // Tick granularity differs (about 16 ms on Windows): it only has to move.
    EXPECT_NE(os_tick_ms(), t0);
    os_local_time lt = os_local_now();
    EXPECT_GE(lt.month, 1);
    EXPECT_LE(lt.month, 12);
    EXPECT_LT(lt.millisecond, 1000);
}

TEST(sockets, loopback_listener_is_exclusive_and_carries_bytes) {
    ASSERT_TRUE(os_net_start());
    // A port of our own, away from the relay's.
    const std::uint16_t port = 47699;
    socket_handle listener(os_tcp_socket());
    ASSERT_TRUE(os_listen_loopback(listener.s, port, 4));
    socket_handle second(os_tcp_socket());
    EXPECT_FALSE(os_listen_loopback(second.s, port, 4));

    socket_handle client(os_tcp_socket());
    ASSERT_TRUE(os_connect_loopback(client.s, port, 2000));
    unsigned char ready[1];
    ASSERT_EQ(os_wait_readable(&listener.s, 1, ready, 2000), 1);
    socket_handle server(os_accept(listener.s));
    ASSERT_TRUE(server);
    EXPECT_EQ(os_send(client.s, "hi", 2), 2);
    char buf[8];
    EXPECT_EQ(os_recv(server.s, buf, sizeof buf), 2);
    server.reset();
    EXPECT_EQ(os_recv(client.s, buf, sizeof buf), 0);
    // The peer is gone: a send fails instead of killing the process.
    for (int i = 0; i < 3; i++) (void)os_send(client.s, "x", 1);

    socket_handle silent_client(os_tcp_socket());
    ASSERT_TRUE(os_connect_loopback(silent_client.s, port, 2000));
    socket_handle silent(os_accept(listener.s));
    os_set_recv_timeout(silent_client.s, 100);
    std::uint32_t t0 = os_tick_ms();
    EXPECT_LT(os_recv(silent_client.s, buf, sizeof buf), 0);
    EXPECT_LT(os_tick_ms() - t0, 2000u);
    os_net_stop();
}

TEST(sockets, a_connect_ends_within_its_bound) {
    ASSERT_TRUE(os_net_start());
    const std::uint16_t port = 47698;
    socket_handle none(os_tcp_socket());
    EXPECT_FALSE(os_connect_loopback(none.s, port, 2000)) << "nothing listens";

    // A listener that never accepts: once its backlog is full, a connect is
    // never completed (Linux drops the attempts; Windows refuses them).
    socket_handle listener(os_tcp_socket());
    ASSERT_TRUE(os_listen_loopback(listener.s, port, 1));
    std::vector<socket_handle> queued;
    for (int i = 0; i < 8; i++) {
        socket_handle c(os_tcp_socket());
        (void)os_connect_loopback(c.s, port, 200);
        queued.push_back(std::move(c));
    }
    socket_handle late(os_tcp_socket());
    std::uint32_t t0 = os_tick_ms();
    EXPECT_FALSE(os_connect_loopback(late.s, port, 1000));
    EXPECT_LT(os_tick_ms() - t0, 20000u) << "the connect waited past its bound";
    os_net_stop();
}

// What the relay's loop relies on: a send that takes what fits and never
// waits, and a wait that says when a socket can take bytes again.
TEST(sockets, a_send_now_never_waits_and_the_wait_says_when_to_write) {
    ASSERT_TRUE(os_net_start());
    const std::uint16_t port = 47696;
    socket_handle listener(os_tcp_socket());
    ASSERT_TRUE(os_listen_loopback(listener.s, port, 4));
    socket_handle client(os_tcp_socket());
    ASSERT_TRUE(os_connect_loopback(client.s, port, 2000));
    socket_handle server(os_accept(listener.s));
    ASSERT_TRUE(server);

    const unsigned char write_too[1] = {1};
    unsigned char ready[1] = {0};
    EXPECT_EQ(os_wait_ready(&server.s, write_too, 1, ready, 2000), 1);
    EXPECT_EQ(ready[0], os_ready_write) << "an empty socket takes bytes and has none to read";

    // The client never reads: the sends take less and less, then nothing,
    // and none of them waits.
    std::string block(1 << 16, 'n');
    long long taken = 0;
    int n = 1;
    std::uint32_t t0 = os_tick_ms();
    for (int i = 0; i < 100000 && n > 0; i++) {
        n = os_send_now(server.s, block.data(), static_cast<int>(block.size()));
        if (n > 0) taken += n;
    }
    EXPECT_EQ(n, 0) << "a peer that never reads took everything";
    EXPECT_GT(taken, 0);
    EXPECT_LT(os_tick_ms() - t0, 20000u);
    EXPECT_EQ(os_wait_ready(&server.s, write_too, 1, ready, 200), 0) << "full, yet writable";

    // Once the client has read it all, the socket takes bytes again; the
    // other side is readable without being asked about writing.
    os_set_recv_timeout(client.s, 2000);
    long long read = 0;
    char buf[1 << 16];
    while (read < taken) {
        int got = os_recv(client.s, buf, sizeof buf);
        ASSERT_GT(got, 0) << "after " << read << " of " << taken;
        read += got;
    }
    EXPECT_EQ(os_wait_ready(&server.s, write_too, 1, ready, 2000), 1);
    EXPECT_EQ(ready[0], os_ready_write);
    EXPECT_EQ(os_send_now(server.s, "xy", 2), 2);
    const unsigned char read_only[1] = {0};
    EXPECT_EQ(os_wait_ready(&client.s, read_only, 1, ready, 2000), 1);
    EXPECT_EQ(ready[0], os_ready_read);
    EXPECT_EQ(os_recv(client.s, buf, sizeof buf), 2);

    // A peer that has gone: an error, not 0, and no SIGPIPE.
    client.reset();
    n = 0;
    for (int i = 0; i < 50 && n >= 0; i++) {
        os_sleep_ms(20);
        n = os_send_now(server.s, "x", 1);
    }
    EXPECT_EQ(n, -1);
    os_net_stop();
}

TEST(sockets, a_send_ends_within_its_bound) {
    ASSERT_TRUE(os_net_start());
    const std::uint16_t port = 47697;
    socket_handle listener(os_tcp_socket());
    ASSERT_TRUE(os_listen_loopback(listener.s, port, 4));
    socket_handle client(os_tcp_socket());
    ASSERT_TRUE(os_connect_loopback(client.s, port, 2000));
    socket_handle server(os_accept(listener.s));
    ASSERT_TRUE(server);

    std::string block(1 << 16, 'b');
    EXPECT_EQ(os_send_within(server.s, block.data(), 100, 1000), 1);
    // The client never reads: sooner or later its buffers are full and the
    // send gives up.
    int result = 1;
    std::uint32_t t0 = os_tick_ms();
    for (int i = 0; i < 4096 && result == 1; i++)
        result = os_send_within(server.s, block.data(), static_cast<int>(block.size()), 300);
    EXPECT_EQ(result, 0) << "a peer that never reads took everything";
    EXPECT_LT(os_tick_ms() - t0, 60000u);

    // The socket still works as before: blocking receives on the other side.
    char buf[100];
    os_set_recv_timeout(client.s, 2000);
    EXPECT_EQ(os_recv(client.s, buf, sizeof buf), 100);

    // A peer that has gone: an error, not a wait, and no SIGPIPE.
    client.reset();
    result = 1;
    for (int i = 0; i < 3 && result == 1; i++) {
        os_sleep_ms(20);
        result = os_send_within(server.s, "x", 1, 1000);
    }
    EXPECT_EQ(result, -1);
    os_net_stop();
}
