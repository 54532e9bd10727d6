// The document store: fingerprint, whole-file reading, snapshots, the change
// report, atomic replacement with its failures, and the replacement lock
// between two processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/test_seams.h"
#include "platform/thread.h"
#include "store/file_steps.h"
#include "store/store.h"
#include "store_files.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder per test, with LOCALAPPDATA pointing into it.
class store : public testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() /
               (std::string("scrivlane-store-") + t->name() + "-" +
                std::to_string(os_unix_ms()));
        fs::remove_all(root);
        fs::create_directories(root / "appdata");
        ASSERT_TRUE(os_setenv("LOCALAPPDATA", (root / "appdata").string().c_str()));
        store_steps = store_platform_steps;
    }
    void TearDown() override {
        store_steps = store_platform_steps;
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string p(const char* name) const { return (root / name).string(); }
    fs::path session() const { return root / "appdata" / "Scrivlane" / "session"; }
};

// The change report since `version` as the command line shows it.
// Entries for the store's file steps that fail, each doing nothing.
std::size_t write_nothing(const void*, std::size_t, std::FILE*) { return 0; }
int fail_sync(std::FILE*) { return 0; }
int fail_replace(const char*, const char*, bool*) { return 0; }
// As a rename over a document that another program holds open fails on Windows.
int busy_replace(const char*, const char*, bool* busy) {
    *busy = true;
    return 0;
}
int keep_the_file(const char*) { return 0; }
int close_and_fail(std::FILE* f) {
    (void)store_platform_steps.close(f);
    return 0;
}

std::string captured_show_change(const std::string& version, const std::string& now) {
    std::string out;
    show_change(&out, version.c_str(), change_since(version.c_str(), now.data(), now.size()));
    return out;
}

}  // namespace

// ---- Fingerprint ---------------------------------------------------------------

TEST(fingerprint, loop_matches_published_fnv1a_64_vectors) {
    const std::uint64_t basis = 0xcbf29ce484222325ULL;
    struct { const char* in; std::uint64_t want; } cases[] = {
        {"", 0xcbf29ce484222325ULL},
        {"a", 0xaf63dc4c8601ec8cULL},
        {"b", 0xaf63df4c8601f1a5ULL},
        {"foobar", 0x85944171f73967e8ULL},
        {"chongo was here!\n", 0x46810940eff5f915ULL},
    };
    for (auto& c : cases)
        EXPECT_EQ(fnv1a_64(basis, c.in, std::char_traits<char>::length(c.in)), c.want) << c.in;
    // Bytes above 0x7f go in as 0..255, not sign-extended.
    const char high[] = {'\xff'};
    EXPECT_EQ(fnv1a_64(basis, high, 1), (basis ^ 0xffULL) * fnv_prime_64);
}

TEST(fingerprint, version_text_is_the_start_value_run_over_every_byte) {
    char v[version_text_size];
    doc_version("", 0, v);
    char want[32];
    std::snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(doc_start_value));
    EXPECT_STREQ(v, want);
    EXPECT_EQ(std::string(v).size(), 16u);

    // NULs count; so does every byte position.
    std::string a("x\0y", 3), b("x\0z", 3), c("x", 1);
    EXPECT_NE(version_of(a), version_of(b));
    EXPECT_NE(version_of(a), version_of(c));
    EXPECT_EQ(version_of(a), version_of(std::string("x\0y", 3)));
}

// Sizes on either side of where the fingerprint takes a thread and where a
// document's memory comes from os_pages_alloc.
const std::size_t edge_sizes[] = {
    0, 1, doc_version_thread_min - 1, doc_version_thread_min, doc_version_thread_min + 1,
    os_pages_min - 2, os_pages_min - 1, os_pages_min, os_pages_min + 4097,
};

static std::string filled(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 23);
    }
    return s;
}

TEST(fingerprint, started_beside_the_caller_gives_the_same_version) {
    for (std::size_t n : edge_sizes) {
        SCOPED_TRACE(n);
        std::string bytes = filled(n, static_cast<unsigned>(n));
        char got[version_text_size];
        {
            doc_fingerprint fp;
            doc_version_start(&fp, bytes.data(), bytes.size());
            doc_version_finish(&fp, got);
        }
        EXPECT_EQ(std::string(got), version_of(bytes));
        // Never finished: going out of scope waits for it all the same.
        doc_fingerprint dropped;
        doc_version_start(&dropped, bytes.data(), bytes.size());

        // No thread to be had: the same version, computed at once.
        os_thread_test_refuse = true;
        doc_fingerprint alone;
        doc_version_start(&alone, bytes.data(), bytes.size());
        os_thread_test_refuse = false;
        doc_version_finish(&alone, got);
        EXPECT_EQ(std::string(got), version_of(bytes));
    }
}

// Bytes that begin like a fingerprinted document (an edit's new bytes) are
// fingerprinted on from the document's last mark before the edit: the same
// version as from the first byte, for an edit before the first mark, on
// one, between two, at the very end, and for bytes that end inside the
// document's bytes.
TEST(fingerprint, run_on_from_a_mark_gives_the_same_version) {
    const std::uint64_t m = doc_fingerprint_mark;
    const std::string doc = filled(3 * m + 4321, 11);
    doc_fingerprint loaded;
    doc_version_start(&loaded, doc.data(), doc.size());
    char got[version_text_size];
    doc_version_finish(&loaded, got);
    ASSERT_TRUE(loaded.marks);
    struct edit {
        std::uint64_t at;     // the first byte that differs
        std::uint64_t cut;    // how many of the document's bytes follow it, changed
        const char* text;
    } const edits[] = {
        {0, 5, "new"}, {100, 0, "x"}, {m - 1, 2, "yz"}, {m, 1, ""}, {m + 1, 0, "q"},
        {2 * m + 17, 0, "longer text"}, {3 * m, 4321, ""}, {doc.size(), 0, "tail"},
        {3 * m + 100, 10, ""},
    };
    for (const edit& e : edits) {
        SCOPED_TRACE(e.at);
        std::string now = doc.substr(0, e.at) + e.text;
        for (std::size_t i = e.at; i + e.cut < doc.size(); i++) now += static_cast<char>(doc[i + e.cut] ^ 1);
        {
            doc_fingerprint fp;
            doc_version_start_after(&fp, now.data(), now.size(), loaded.marks.get(), e.at);
            doc_version_finish(&fp, got);
        }
        EXPECT_EQ(std::string(got), version_of(now));
        // Without marks (no memory for them) it starts from the first byte.
        doc_fingerprint plain;
        doc_version_start_after(&plain, now.data(), now.size(), nullptr, e.at);
        doc_version_finish(&plain, got);
        EXPECT_EQ(std::string(got), version_of(now));
    }
}

// ---- Whole files ---------------------------------------------------------------

// The fingerprint that follows the reading piece by piece (1 MiB at a time)
// gives doc_load's bytes and version, with or without a thread to follow on;
// a file that cannot be read starts nothing that would wait for it.
TEST_F(store, load_started_reads_and_fingerprints_as_doc_load) {
    struct restore_threads {
        ~restore_threads() { os_thread_test_refuse = false; }
    } restore;
    std::vector<std::size_t> sizes(std::begin(edge_sizes), std::end(edge_sizes));
    sizes.push_back((std::size_t{3} << 20) + 5);
    for (bool refuse : {false, true}) {
        for (std::size_t n : sizes) {
            SCOPED_TRACE(std::to_string(n) + (refuse ? " bytes, no thread" : " bytes"));
            const std::string bytes = filled(n, static_cast<unsigned>(n) + 7);
            put(p("d.html"), bytes);
            char want[version_text_size], got[version_text_size];
            const doc_buffer plain = doc_load(p("d.html").c_str(), want);
            ASSERT_TRUE(plain);
            os_thread_test_refuse = refuse;
            doc_fingerprint fp;
            doc_buffer d = doc_load_started(p("d.html").c_str(), &fp);
            ASSERT_TRUE(d);
            doc_version_finish(&fp, got);
            os_thread_test_refuse = false;
            EXPECT_EQ(d.view(), bytes);
            EXPECT_EQ(d.bytes[d.len], '\0');
            EXPECT_TRUE(doc_intact(d));
            EXPECT_EQ(std::string(got), std::string(want));
            EXPECT_EQ(std::string(got), version_of(bytes));
        }
    }
    doc_fingerprint none;
    EXPECT_FALSE(doc_load_started(p("missing.html").c_str(), &none));
}

// A large document is a view of its file, and another program changes the
// file while it is read: cut short (pages lost: without the platform's
// handler, touching them ends the process with SIGBUS), or written in place.
// Every byte stays readable, the NUL after the last stays, and doc_intact
// says that what was read is not the file.
TEST_F(store, a_view_of_a_file_changed_meanwhile_reads_on_and_says_so) {
    enum class change { cut_to_half, cut_to_nothing, written_in_place };
    for (std::size_t n : {std::size_t{256} << 10, (std::size_t{3} << 20) + 123}) {
        for (change c : {change::cut_to_half, change::cut_to_nothing, change::written_in_place}) {
            SCOPED_TRACE(testing::Message() << n << " bytes, change " << static_cast<int>(c));
            const std::string bytes = filled(n, 11);
            put(p("d.html"), bytes);
            // The fingerprint after the bytes it reads, so that it is joined first.
            doc_buffer d;
            doc_fingerprint fp;
            d = doc_load_started(p("d.html").c_str(), &fp);
            ASSERT_TRUE(d);
            // Windows and sanitized builds read into memory, which no other
            // program can change.
            if (d.bytes.get_deleter().view < 0) GTEST_SKIP() << "documents are not viewed here";
            ASSERT_TRUE(doc_intact(d));
            char version[version_text_size];
            doc_version_finish(&fp, version);
            EXPECT_EQ(std::string(version), version_of(bytes));
            if (c == change::written_in_place) {
                // Past the file system's timestamp tick, as another program's
                // save would be.
                os_sleep_ms(20);
                std::FILE* f = std::fopen(p("d.html").c_str(), "r+b");
                ASSERT_NE(f, nullptr);
                std::fputs("changed", f);
                std::fclose(f);
            } else {
                fs::resize_file(p("d.html"), c == change::cut_to_half ? n / 2 : 0);
            }
            // Read through, as the model and the search do.
            unsigned sum = 0;
            for (std::size_t i = 0; i <= d.len; i++) sum += static_cast<unsigned char>(d.bytes[i]);
            EXPECT_NE(sum, 1u);  // the loop is not left out
            EXPECT_EQ(d.bytes[d.len], '\0');
            if (c == change::cut_to_half) {
                EXPECT_EQ(d.view().substr(0, 64), bytes.substr(0, 64));
            }
            EXPECT_FALSE(doc_intact(d));
            // A read into memory, as an operation then makes, has the file as it is now.
            doc_buffer now;
            doc_fingerprint again;
            now = doc_load_started(p("d.html").c_str(), &again, false);
            ASSERT_TRUE(now);
            EXPECT_TRUE(now.view() == slurp(p("d.html")));
            EXPECT_TRUE(doc_intact(now));
        }
    }
}

// The memory a new version is built in, from a view: the document's bytes
// already there and writable, zero up to the size asked, the file and the
// view untouched by what is written to it. When another program cuts the
// file short, touching the copy's lost pages reads zeros instead of ending
// the process, and the copy says that it is not what the file held.
TEST_F(store, a_copy_of_a_view_is_the_document_writable_and_says_when_it_was_cut) {
    const std::size_t n = (std::size_t{3} << 20) + 123;
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "left alone");
        const std::string bytes = filled(n, 5);
        put(p("d.html"), bytes);
        doc_buffer d;
        doc_fingerprint fp;
        d = doc_load_started(p("d.html").c_str(), &fp);
        ASSERT_TRUE(d);
        char version[version_text_size];
        doc_version_finish(&fp, version);
        bool filled_already = false;
        std::unique_ptr<char[], doc_bytes_free> c = doc_alloc_from(d, n + 5000, &filled_already);
        ASSERT_TRUE(c);
        if (d.bytes.get_deleter().view < 0) {
            EXPECT_FALSE(filled_already);
            GTEST_SKIP() << "documents are not viewed here";
        }
        ASSERT_TRUE(filled_already);
        EXPECT_TRUE(std::string_view(c.get(), n) == bytes);
        for (std::size_t i = n; i < n + 5000; i++) ASSERT_EQ(c[i], '\0') << i;
        if (cut) fs::resize_file(p("d.html"), n / 3);
        // Written near the start and past the document's end, as a build is.
        std::memcpy(c.get() + 10, "written", 7);
        std::memcpy(c.get() + n + 100, "beyond", 6);
        unsigned sum = 0;
        for (std::size_t i = 0; i < n + 5000; i++) sum += static_cast<unsigned char>(c[i]);
        EXPECT_NE(sum, 1u);
        EXPECT_EQ(std::string(c.get() + 10, 7), "written");
        EXPECT_EQ(doc_intact(c), !cut);
        EXPECT_EQ(doc_intact(d), !cut);
        if (!cut) {
            EXPECT_EQ(std::string(c.get() + n + 100, 6), "beyond");
            EXPECT_TRUE(d.view() == bytes);
            EXPECT_TRUE(slurp(p("d.html")) == bytes);
        }
    }
}

// The session's list of documents names what the app opens when a link
// names none: newest first, each once; a list that is not this user's own
// private file is ignored, and so is a line that is no whole path.
TEST_F(store, the_session_documents_are_listed_only_from_a_private_list) {
    put(p("a.html"), "a");
    put(p("b.html"), "b");
    session_note_document(p("a.html").c_str());
    session_note_document(p("b.html").c_str());
    session_note_document(p("a.html").c_str());
    const std::vector<std::string> both = {os_full_path(p("a.html").c_str()),
                                           os_full_path(p("b.html").c_str())};
    EXPECT_EQ(session_documents(), both);
    const fs::path list = root / "appdata" / "Scrivlane" / "app" / "documents.list";
    ASSERT_TRUE(fs::exists(list));
#ifndef _WIN32
    fs::permissions(list, fs::perms::group_write | fs::perms::others_read, fs::perm_options::add);
    EXPECT_TRUE(session_documents().empty());
    fs::permissions(list, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    EXPECT_EQ(session_documents(), both);
#endif
    {
        std::FILE* f = std::fopen(list.string().c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fputs("relative/c.html\n", f);
        std::fclose(f);
    }
    EXPECT_EQ(session_documents(), both);
    session_documents_clear();
    EXPECT_TRUE(session_documents().empty());
}

TEST_F(store, reads_whole_file_with_nuls_and_a_terminator) {
    std::string bytes("a\0b\r\n\xff", 6);
    put(p("d.html"), bytes);
    doc_buffer d = read_whole_file(p("d.html").c_str());
    ASSERT_TRUE(d);
    EXPECT_EQ(d.view(), bytes);
    EXPECT_EQ(d.bytes[d.len], '\0');

    put(p("empty.html"), "");
    doc_buffer e = read_whole_file(p("empty.html").c_str());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.len, 0u);
    EXPECT_EQ(e.bytes[0], '\0');
}

TEST_F(store, reads_whole_files_on_either_side_of_the_page_allocation) {
    for (std::size_t n : edge_sizes) {
        SCOPED_TRACE(n);
        std::string bytes = filled(n, 7);
        put(p("d.html"), bytes);
        doc_buffer d = read_whole_file(p("d.html").c_str());
        ASSERT_TRUE(d);
        EXPECT_TRUE(d.view() == bytes);
        EXPECT_EQ(d.bytes[d.len], '\0');
    }
}

// Anything but a regular file is refused, and at once: a FIFO that no one
// writes would hold the read for ever, a device yields whatever it likes.
// A FIFO the read waits on is opened for writing after a while, which lets
// the read go on and fails the case.
TEST_F(store, reads_only_regular_files_and_never_waits_for_a_writer) {
    fs::create_directories(root / "folder");
    struct { const char* name; std::string path; bool regular_name; } cases[] = {
        {"missing", p("missing.html"), true},
        {"folder", p("folder"), true},
#ifdef _WIN32
        {"null device", "NUL", false},
#else
        {"FIFO", p("fifo.html"), false},
        {"null device", "/dev/null", false},
#endif
    };
#ifndef _WIN32
    ASSERT_EQ(mkfifo(p("fifo.html").c_str(), 0600), 0);
#endif
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false}, rescued{false};
        std::thread guard([&] {
            for (int i = 0; i < 500 && !done; i++) os_sleep_ms(10);
#ifndef _WIN32
            if (done) return;
            int fd = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                rescued = true;
                close(fd);
            }
#endif
        });
        os_clear_last_error();
        doc_buffer d = read_whole_file(c.path.c_str());
        done = true;
        guard.join();
        EXPECT_FALSE(d);
        EXPECT_FALSE(rescued) << "the read waited for a writer";
        // The OS's reason; for what the OS opens but is no file, the
        // platform's own.
        if (c.regular_name) EXPECT_NE(os_last_error(), 0);
        else EXPECT_EQ(os_last_error(), os_error_not_regular);
    }
}

TEST_F(store, doc_load_gives_the_bytes_and_their_version_and_prints_nothing) {
    char v[version_text_size] = "unchanged";
    std::string path = p("missing.html");
    testing::internal::CaptureStdout();
    doc_buffer d = doc_load(path.c_str(), v);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(d);

    put(p("d.html"), "<p>hi</p>");
    testing::internal::CaptureStdout();
    d = doc_load(p("d.html").c_str(), v);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(v), version_of("<p>hi</p>"));
}

// A sparse file of `size` bytes: one byte written at its end.
static bool make_sparse(const std::string& path, long last) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fseek(f, last, SEEK_SET) == 0 && std::fputc('z', f) != EOF;
    return std::fclose(f) == 0 && ok;
}

TEST_F(store, file_of_2_to_the_31_bytes_cannot_be_read) {
    ASSERT_TRUE(make_sparse(p("big.html"), 2147483647L));  // size 2^31
    ASSERT_EQ(fs::file_size(root / "big.html"), 2147483648ULL);
    EXPECT_FALSE(read_whole_file(p("big.html").c_str()));
}

TEST_F(store, file_of_2_to_the_31_minus_1_bytes_can_be_read) {
    ASSERT_TRUE(make_sparse(p("max.html"), 2147483646L));
    doc_buffer d = read_whole_file(p("max.html").c_str());
    ASSERT_TRUE(d);
    EXPECT_EQ(d.len, doc_max_len);
    EXPECT_EQ(d.bytes[d.len - 1], 'z');
    EXPECT_EQ(d.bytes[d.len], '\0');
}

TEST_F(store, write_whole_file_creates_and_truncates) {
    ASSERT_TRUE(write_whole_file(p("w.html").c_str(), "long content", 12));
    ASSERT_TRUE(write_whole_file(p("w.html").c_str(), "x\0y", 3));
    EXPECT_EQ(slurp(root / "w.html"), std::string("x\0y", 3));
    ASSERT_TRUE(write_whole_file(p("w.html").c_str(), "", 0));
    EXPECT_EQ(slurp(root / "w.html"), "");
    EXPECT_FALSE(write_whole_file((root / "no" / "w.html").string().c_str(), "x", 1));
}

// ---- Snapshots -----------------------------------------------------------------

TEST_F(store, snapshot_path_names_only_well_formed_version_texts) {
    std::string v = version_of("doc");
    std::string want = session().string() + os_path_separator() + v + ".html";
    EXPECT_EQ(snapshot_path(v.c_str()), want);
    EXPECT_TRUE(fs::is_directory(session()));

    const char* bad[] = {
        "",
        "0123456789abcde",      // 15
        "0123456789abcdef0",    // 17
        "0123456789ABCDEF",     // upper case is another text
        "0123456789abcdeg",
        "01234567\\9abcdef",
        "01234567/9abcdef",
        "../../../../evil",
        "0123456789abcde ",
    };
    for (const char* b : bad) EXPECT_EQ(snapshot_path(b), "") << b;
}

TEST_F(store, snapshot_holds_exactly_the_bytes_and_is_shared_by_equal_files) {
    std::string bytes("<p>\0</p>", 8);
    std::string v = version_of(bytes);
    save_snapshot(v.c_str(), bytes.data(), bytes.size());
    save_snapshot(v.c_str(), bytes.data(), bytes.size());  // kept as it is
    EXPECT_EQ(slurp(session() / (v + ".html")), bytes);

    std::string e = version_of("");
    save_snapshot(e.c_str(), "", 0);
    EXPECT_TRUE(fs::exists(session() / (e + ".html")));
    EXPECT_EQ(fs::file_size(session() / (e + ".html")), 0u);

    size_t n = 0;
    for (auto& entry : fs::directory_iterator(session())) { (void)entry; n++; }
    EXPECT_EQ(n, 2u);
}

TEST_F(store, snapshot_is_renamed_into_place_and_kept_when_it_has_the_length) {
    std::string bytes = "<p>the document</p>";
    std::string v = version_of(bytes);
    ASSERT_FALSE(snapshot_path(v.c_str()).empty());
    fs::path snap = session() / (v + ".html");

    // A snapshot cut short, whose file has a second name: the new snapshot
    // takes over the name and leaves the old file's bytes alone, as a reader
    // that has it open needs.
    put(snap, "<p>the doc");
    std::error_code ec;
    fs::create_hard_link(snap, root / "second-name", ec);
    ASSERT_FALSE(ec) << ec.message();
    save_snapshot(v.c_str(), bytes.data(), bytes.size());
    EXPECT_EQ(slurp(snap), bytes);
    EXPECT_EQ(slurp(root / "second-name"), "<p>the doc");
    std::size_t n = 0;
    for (auto& entry : fs::directory_iterator(session())) {
        EXPECT_EQ(entry.path().filename(), v + ".html");  // no temporary left
        n++;
    }
    EXPECT_EQ(n, 1u);

    // One with the document's length holds that version's bytes: it is not
    // written again (shown here by bytes that only have the length).
    std::string same_length(bytes.size(), 'x');
    put(snap, same_length);
    save_snapshot(v.c_str(), bytes.data(), bytes.size());
    EXPECT_EQ(slurp(snap), same_length);
}

#ifndef _WIN32
TEST_F(store, snapshots_are_private_to_the_user) {
    std::string v = version_of("secret");
    save_snapshot(v.c_str(), "secret", 6);
    EXPECT_EQ(fs::status(session() / (v + ".html")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST_F(store, no_data_folder_means_no_snapshot_and_no_report) {
    // POSIX falls back on XDG_STATE_HOME and HOME; take all three away.
    std::string home = os_getenv("HOME"), xdg = os_getenv("XDG_STATE_HOME");
    ASSERT_TRUE(os_setenv("LOCALAPPDATA", nullptr));
    ASSERT_TRUE(os_setenv("XDG_STATE_HOME", nullptr));
    ASSERT_TRUE(os_setenv("HOME", nullptr));
    std::string v = version_of("x");
    EXPECT_EQ(snapshot_path(v.c_str()), "");
    save_snapshot(v.c_str(), "x", 1);
    std::string got = captured_show_change(v, "y");
    (void)os_setenv("HOME", home.empty() ? nullptr : home.c_str());
    (void)os_setenv("XDG_STATE_HOME", xdg.empty() ? nullptr : xdg.c_str());
    EXPECT_EQ(got, "(no snapshot of version " + v + ", so the change cannot be shown)\n");
}

// ---- Change report ---------------------------------------------------------------

TEST_F(store, change_report_shows_the_one_changed_stretch) {
    std::string long_was = "<p>" + std::string(301, 'a') + "</p>";
    std::string long_now = "<p>" + std::string(301, 'b') + "</p>";
    struct { const char* name; std::string was, now, want; } cases[] = {
        {"one changed byte", "abcdef", "abXdef",
         "change at offset 2\n  was: c\n  now: X\n"},
        {"insertion", "<p>ab</p>", "<p>aNEWb</p>",
         "change at offset 4\n  was: \n  now: NEW\n"},
        {"deletion", "<p>aOLDb</p>", "<p>ab</p>",
         "change at offset 4\n  was: OLD\n  now: \n"},
        {"suffix never reuses the prefix", "ab", "abab",
         "change at offset 2\n  was: \n  now: ab\n"},
        {"identical", "same bytes", "same bytes",
         "change at offset 10\n  was: \n  now: \n"},
        {"stretch of 301 bytes is cut at 300", long_was, long_now,
         "change at offset 3\n  was: " + std::string(300, 'a') + "...\n  now: " +
             std::string(300, 'b') + "...\n"},
        {"line breaks and tabs stay escaped", "x-y", "x\r\n-\ty",
         "change at offset 1\n  was: -\n  now: \\r\\n-\\t\n"},
        {"from empty", "", "new", "change at offset 0\n  was: \n  now: new\n"},
        {"NUL bytes are shown raw", std::string("a\0b", 3), std::string("a\0\0b", 4),
         std::string("change at offset 2\n  was: \n  now: \0\n", 36)},
    };
    for (auto& c : cases) {
        std::string v = version_of(c.was);
        save_snapshot(v.c_str(), c.was.data(), c.was.size());
        EXPECT_EQ(captured_show_change(v, c.now), c.want) << c.name;
    }
}

TEST_F(store, change_report_keeps_the_raw_stretches_and_their_whole_lengths) {
    // What a structured front end gets: the bytes unescaped, the lengths
    // whole even where the kept bytes stop.
    std::string was = "<p>x\r\ny</p>";
    std::string now = "<p>" + std::string(change_bytes_kept + 10, '\n') + "</p>";
    std::string v = version_of(was);
    save_snapshot(v.c_str(), was.data(), was.size());
    change_report r = change_since(v.c_str(), now.data(), now.size());
    ASSERT_TRUE(r.has_snapshot);
    EXPECT_EQ(r.offset, 3u);
    EXPECT_EQ(r.was, "x\r\ny");
    EXPECT_EQ(r.was_len, 4u);
    EXPECT_EQ(r.now_len, change_bytes_kept + 10);
    EXPECT_EQ(r.now, std::string(change_bytes_kept, '\n'));
    EXPECT_FALSE(change_since(version_of("other").c_str(), now.data(), now.size()).has_snapshot);
}

TEST_F(store, change_report_without_a_usable_snapshot) {
    std::string v = version_of("abc");
    EXPECT_EQ(captured_show_change(v, "abd"),
              "(no snapshot of version " + v + ", so the change cannot be shown)\n");

    // A malformed text never reaches the file system, not even a file whose
    // name it would match on a case-blind one.
    save_snapshot(v.c_str(), "abc", 3);
    std::string upper = v;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == v) upper[0] = 'G';
    EXPECT_EQ(captured_show_change(upper, "abd"),
              "(no snapshot of version " + upper + ", so the change cannot be shown)\n");
    EXPECT_EQ(captured_show_change("../session/x", "abd"),
              "(no snapshot of version ../session/x, so the change cannot be shown)\n");
}

TEST_F(store, a_snapshot_without_the_bytes_of_its_version_is_no_snapshot) {
    std::string was = "<p>the whole snapshot</p>";
    std::string v = version_of(was);
    ASSERT_FALSE(snapshot_path(v.c_str()).empty());
    std::string no_snapshot = "(no snapshot of version " + v + ", so the change cannot be shown)\n";
    // Cut short by a full disk or a crash; or emptied.
    put(session() / (v + ".html"), was.substr(0, 10));
    EXPECT_EQ(captured_show_change(v, "<p>now</p>"), no_snapshot);
    put(session() / (v + ".html"), "");
    EXPECT_EQ(captured_show_change(v, "<p>now</p>"), no_snapshot);
    // The whole one reports.
    put(session() / (v + ".html"), was);
    EXPECT_EQ(captured_show_change(v, "<p>the whole SNAPSHOT</p>"),
              "change at offset 13\n  was: snapshot\n  now: SNAPSHOT\n");
}

#ifdef _WIN32
// Another replacement renaming over the document holds it for a moment
// with delete access, which a reader does not share: the open meets a
// sharing violation. The read tries again for up to doc_busy_wait_ms; a
// holder that keeps the file longer still fails it.
TEST_F(store, a_read_waits_out_a_rename_that_holds_the_document) {
    std::string doc = p("doc.html");
    put(doc, "<p>whole</p>");
    std::wstring w = fs::path(doc).wstring();
    for (DWORD held_ms : {DWORD{150}, DWORD{3000}}) {
        SCOPED_TRACE(held_ms);
        HANDLE h = CreateFileW(w.c_str(), DELETE | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::thread holder([&] {
            Sleep(held_ms);
            CloseHandle(h);
        });
        std::uint32_t start = os_tick_ms();
        os_clear_last_error();
        doc_buffer d = read_whole_file(doc.c_str());
        std::uint32_t spent = os_tick_ms() - start;
        holder.join();
        if (held_ms < doc_busy_wait_ms) {
            ASSERT_TRUE(d) << "gave up on a rename that lasted " << held_ms << " ms";
            EXPECT_EQ(d.view(), "<p>whole</p>");
        } else {
            EXPECT_FALSE(d);
            EXPECT_EQ(os_last_error(), ERROR_SHARING_VIOLATION);
            EXPECT_GE(spent, doc_busy_wait_ms);
        }
    }
}
#endif

// Snapshots as a test makes them: `size` bytes (sparse beyond a few), last
// written `age` seconds before `now`.
static void put_snapshot(const fs::path& folder, const std::string& version, std::uintmax_t size,
                         fs::file_time_type when) {
    put(folder / (version + ".html"), std::string(std::min<std::uintmax_t>(size, 16), 's'));
    if (size > 16) fs::resize_file(folder / (version + ".html"), size);
    fs::last_write_time(folder / (version + ".html"), when);
}

static std::string numbered_version(unsigned n) {
    char v[version_text_size];
    std::snprintf(v, sizeof v, "%016x", n);
    return v;
}

TEST(snapshot_bound, the_oldest_go_until_the_new_one_fits_and_the_kept_stay) {
    const std::uint64_t mb = 1 << 20;
    const std::uint64_t bound = snapshot_store_max_bytes;
    auto files = [](std::initializer_list<snapshot_file> l) { return std::vector<snapshot_file>(l); };
    // As many as the bound allows, the newest first.
    std::vector<snapshot_file> at_count(snapshot_store_max_count, snapshot_file{1, 0, false});
    for (std::size_t i = 0; i < at_count.size(); i++)
        at_count[i].write_time = 5000 - static_cast<std::int64_t>(i);
    struct {
        const char* name;
        std::vector<snapshot_file> files;
        std::uint64_t incoming;
        std::vector<std::size_t> drop;
    } cases[] = {
        {"empty store", {}, 10, {}},
        {"well within", files({{mb, 3, false}, {mb, 1, false}}), mb, {}},
        {"exactly at the byte bound", files({{bound - mb, 1, false}}), mb, {}},
        {"one byte past", files({{bound - mb, 2, false}, {1, 1, false}}), mb, {1}},
        {"the oldest first, as many as it takes",
         files({{100 * mb, 5, false}, {100 * mb, 2, false}, {100 * mb, 9, false}}), 100 * mb, {1, 0}},
        {"equal times: in the listing's order",
         files({{200 * mb, 4, false}, {200 * mb, 4, false}}), 100 * mb, {0, 1}},
        {"a kept one counts but stays",
         files({{200 * mb, 1, true}, {50 * mb, 2, false}, {1 * mb, 3, false}}), 50 * mb, {1}},
        {"larger than the bound: stored alone",
         files({{1, 1, false}, {1, 2, true}, {1, 3, false}}), bound + 1, {0, 2}},
        {"at the count bound: one goes", at_count, 1, {at_count.size() - 1}},
        {"one under the count bound", std::vector<snapshot_file>(at_count.begin() + 1, at_count.end()), 1, {}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(snapshots_to_drop(c.files, c.incoming), c.drop) << c.name;
    }
}

// The same in the session folder: the oldest snapshots make room, nothing
// that is no snapshot goes, nor the one the caller keeps, and a snapshot seen
// again is the newest.
TEST_F(store, a_new_snapshot_makes_room_in_the_session_folder) {
    fs::create_directories(session());
    const fs::file_time_type now = fs::file_time_type::clock::now();
    const std::uintmax_t mb = 1 << 20;
    // 150 + 60 + 40 MB: 6 MB are left under the bound.
    put_snapshot(session(), numbered_version(1), 150 * mb, now - std::chrono::hours(3));
    put_snapshot(session(), numbered_version(2), 60 * mb, now - std::chrono::hours(2));
    put_snapshot(session(), numbered_version(3), 40 * mb, now - std::chrono::hours(1));
    // Not snapshots: never counted, never deleted.
    put(session() / "notes.html", "mine");
    put(session() / (numbered_version(9) + ".123.tmp.html"), "another process's");
    // A temporary that a writer killed long ago left: outside the bound, so
    // it goes with the first new snapshot.
    put(session() / (numbered_version(10) + ".77.tmp.html"), "a dead writer's");
    fs::last_write_time(session() / (numbered_version(10) + ".77.tmp.html"), now - std::chrono::hours(2));
    fs::create_directories(session() / (numbered_version(8) + ".html"));
    fs::last_write_time(session() / "notes.html", now - std::chrono::hours(9));
    auto exists = [&](unsigned n) { return fs::exists(session() / (numbered_version(n) + ".html")); };
    auto others_stay = [&] {
        EXPECT_TRUE(fs::exists(session() / "notes.html"));
        EXPECT_TRUE(fs::exists(session() / (numbered_version(9) + ".123.tmp.html")));
        EXPECT_TRUE(fs::is_directory(session() / (numbered_version(8) + ".html")));
    };

    std::string small(4 * mb, 'a');
    save_snapshot(numbered_version(4).c_str(), small.data(), small.size());
    EXPECT_TRUE(exists(1) && exists(2) && exists(3) && exists(4)) << "within the bound";
    EXPECT_FALSE(fs::exists(session() / (numbered_version(10) + ".77.tmp.html")));

    // 254 MB stored; 4 more pass the bound. Version 1 is the oldest, but the
    // caller reads it: version 2 goes.
    save_snapshot(numbered_version(5).c_str(), small.data(), small.size(), numbered_version(1).c_str());
    EXPECT_TRUE(exists(1));
    EXPECT_FALSE(exists(2));
    EXPECT_TRUE(exists(3) && exists(4) && exists(5));
    EXPECT_EQ(fs::file_size(session() / (numbered_version(5) + ".html")), small.size());
    others_stay();

    // Seen again (the same length): kept as it is, but now the newest, so
    // that the next one to make room takes version 3, then the oldest, and
    // leaves version 1.
    put_snapshot(session(), numbered_version(7), 56 * mb, now - std::chrono::minutes(30));
    save_snapshot(numbered_version(1).c_str(), nullptr, 150 * mb);
    EXPECT_EQ(fs::file_size(session() / (numbered_version(1) + ".html")), 150 * mb);
    EXPECT_GT(fs::last_write_time(session() / (numbered_version(1) + ".html")),
              now - std::chrono::minutes(1));
    save_snapshot(numbered_version(6).c_str(), small.data(), small.size());
    EXPECT_FALSE(exists(3));
    EXPECT_TRUE(exists(1) && exists(4) && exists(5) && exists(6) && exists(7));
    others_stay();
}

TEST_F(store, the_session_folder_keeps_at_most_a_thousand_snapshots) {
    fs::create_directories(session());
    const fs::file_time_type now = fs::file_time_type::clock::now();
    const unsigned n = static_cast<unsigned>(snapshot_store_max_count);
    for (unsigned i = 0; i < n; i++)
        put_snapshot(session(), numbered_version(i), 1, now - std::chrono::seconds(n - i));
    save_snapshot(numbered_version(n).c_str(), "x", 1);
    std::size_t count = 0;
    for (auto& e : fs::directory_iterator(session())) {
        (void)e;
        count++;
    }
    EXPECT_EQ(count, snapshot_store_max_count);
    EXPECT_FALSE(fs::exists(session() / (numbered_version(0) + ".html")));
    EXPECT_TRUE(fs::exists(session() / (numbered_version(1) + ".html")));
    EXPECT_TRUE(fs::exists(session() / (numbered_version(n) + ".html")));
}

// ---- Atomic replacement ---------------------------------------------------------

TEST_F(store, write_atomic_creates_and_replaces_whole_leaving_no_temporary) {
    std::string doc = p("doc.html");
    ASSERT_TRUE(write_atomic(doc.c_str(), "first version, longer", 21));
    EXPECT_EQ(slurp(doc), "first version, longer");
    ASSERT_TRUE(write_atomic(doc.c_str(), "x\0y", 3));
    EXPECT_EQ(slurp(doc), std::string("x\0y", 3));
    // A leftover of an earlier failed write is replaced, then gone.
    put(doc + ".scrivlane-tmp", "stale leftover that is longer than the new bytes");
    ASSERT_TRUE(write_atomic(doc.c_str(), "", 0));
    EXPECT_EQ(slurp(doc), "");
    for (auto& e : fs::directory_iterator(root))
        EXPECT_TRUE(e.path().filename() == "doc.html" || e.path().filename() == "appdata")
            << e.path();
}

// Whichever step fails, the document is as it was and the temporary that
// the failed replacement made is gone: on a full disk it would keep the disk
// full. Each failure names the file it failed on.
TEST_F(store, write_atomic_failure_leaves_the_target_intact_and_no_temporary) {
    std::string doc = p("doc.html");
    std::string tmp = doc + ".scrivlane-tmp";
    put(doc, "original");
    store_file_steps write_fails = store_platform_steps, sync_fails = store_platform_steps,
                     close_fails = store_platform_steps, rename_fails = store_platform_steps,
                     rename_busy = store_platform_steps;
    write_fails.write = write_nothing;
    sync_fails.sync = fail_sync;
    close_fails.close = close_and_fail;
    rename_fails.replace = fail_replace;
    rename_busy.replace = busy_replace;
    struct { const char* name; store_file_steps steps; const std::string& path; } faults[] = {
        {"write", write_fails, tmp}, {"sync", sync_fails, tmp}, {"close", close_fails, tmp},
        {"rename", rename_fails, doc}, {"busy", rename_busy, doc}};
    for (auto& f : faults) {
        SCOPED_TRACE(f.name);
        store_steps = f.steps;
        file_failure why;
        EXPECT_FALSE(write_atomic(doc.c_str(), "new bytes", 9, &why));
        EXPECT_EQ(why.path, f.path);
        EXPECT_EQ(slurp(doc), "original");
        EXPECT_FALSE(fs::exists(tmp));
        // The same through doc_commit, whose writing runs beside the
        // fingerprint of its second read.
        commit_result r = doc_commit(doc.c_str(), version_of("original").c_str(), "new bytes", 9);
        store_steps = store_platform_steps;
        EXPECT_EQ(r.status, commit_status::write_failed);
        EXPECT_EQ(r.failure.path, f.path);
        EXPECT_EQ(slurp(doc), "original");
        EXPECT_FALSE(fs::exists(tmp));
    }
    // A real failed rename: the target is a folder.
    fs::create_directories(root / "dir.html" / "inside");
    EXPECT_FALSE(write_atomic(p("dir.html").c_str(), "x", 1));
    EXPECT_TRUE(fs::is_directory(root / "dir.html" / "inside"));
    EXPECT_FALSE(fs::exists(p("dir.html") + ".scrivlane-tmp"));
    // No folder at all for the temporary.
    EXPECT_FALSE(write_atomic((root / "none" / "doc.html").string().c_str(), "x", 1));
}

TEST_F(store, write_atomic_refuses_a_read_only_document) {
    std::string doc = p("doc.html");
    put(doc, "original");
    fs::permissions(doc, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    EXPECT_FALSE(write_atomic(doc.c_str(), "new", 3));
    fs::permissions(doc, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(slurp(doc), "original");
    EXPECT_FALSE(fs::exists(doc + ".scrivlane-tmp"));
}

// The rename gives the document a new file, so its other hard links would
// keep the old text: such a document is refused, every name unchanged.
TEST_F(store, a_document_with_other_hard_links_is_refused) {
    std::string doc = p("doc.html");
    put(doc, "original");
    std::error_code ec;
    fs::create_hard_link(doc, root / "other-name.html", ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    file_failure why;
    EXPECT_FALSE(write_atomic(doc.c_str(), "new", 3, &why));
    EXPECT_EQ(why.reason, "has 2 links");
    EXPECT_EQ(why.code, 0);
    commit_result r = doc_commit(doc.c_str(), version_of("original").c_str(), "new", 3);
    EXPECT_EQ(r.status, commit_status::write_failed);
    EXPECT_EQ(r.failure.reason, "has 2 links");
    EXPECT_EQ(r.failure.path, doc);
    EXPECT_EQ(slurp(doc), "original");
    EXPECT_EQ(slurp(root / "other-name.html"), "original");
    EXPECT_FALSE(fs::exists(doc + ".scrivlane-tmp"));
    // With the other name gone it is an ordinary document again.
    fs::remove(root / "other-name.html");
    EXPECT_TRUE(write_atomic(doc.c_str(), "new", 3));
    EXPECT_EQ(slurp(doc), "new");
}

TEST_F(store, write_atomic_never_writes_through_a_name_it_did_not_make) {
    std::string doc = p("doc.html");
    std::string tmp = doc + ".scrivlane-tmp";
    put(doc, "original");
    // What lies under the temporary name once the leftover is gone (someone
    // else's name in a shared folder, which cannot be deleted; or one put
    // there just after the deletion) makes the write fail.
    put(tmp, "someone else's");
    store_steps.remove = keep_the_file;
    EXPECT_FALSE(write_atomic(doc.c_str(), "new", 3));
    EXPECT_EQ(slurp(tmp), "someone else's");
    EXPECT_EQ(slurp(doc), "original");
#ifndef _WIN32
    // A link there: its target is neither truncated nor written, and a
    // dangling one creates nothing where it points.
    fs::remove(tmp);
    put(root / "victim", "keep");
    fs::create_symlink(root / "victim", tmp);
    EXPECT_FALSE(write_atomic(doc.c_str(), "new", 3));
    EXPECT_EQ(slurp(root / "victim"), "keep");
    fs::remove(root / "victim");
    EXPECT_FALSE(write_atomic(doc.c_str(), "new", 3));
    EXPECT_FALSE(fs::exists(root / "victim"));
    EXPECT_TRUE(fs::is_symlink(tmp));
    EXPECT_EQ(slurp(doc), "original");
#endif
}

// SCRIVLANE_TEST_LINK names a link made beforehand, to real/doc.html beside
// it: Wine cannot make one, and shows one made on the host as a plain file,
// so host_link.py makes it and checks afterwards that it is still a link.
TEST_F(store, write_atomic_replaces_a_linked_document_at_its_target) {
    fs::path link = os_getenv("SCRIVLANE_TEST_LINK");
    if (link.empty()) {
        link = root / "link.html";
        fs::create_directories(root / "real");
        put(root / "real" / "doc.html", "old");
        std::error_code ec;
        fs::create_symlink(root / "real" / "doc.html", link, ec);
        if (ec || !fs::is_symlink(link)) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    }
    fs::path target = link.parent_path() / "real" / "doc.html";
    ASSERT_EQ(slurp(target), "old");

    std::string real = os_real_path(link.string().c_str());
    EXPECT_EQ(fs::path(real).filename(), "doc.html");
    EXPECT_TRUE(fs::equivalent(real, target));
    ASSERT_TRUE(write_atomic(link.string().c_str(), "new", 3));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(link), "new");
    EXPECT_FALSE(fs::exists(target.string() + ".scrivlane-tmp"));
    EXPECT_FALSE(fs::exists(link.string() + ".scrivlane-tmp"));
    if (fs::is_symlink(link)) return;  // where the system shows links at all
    EXPECT_FALSE(os_getenv("SCRIVLANE_TEST_LINK").empty());
}

#ifndef _WIN32
TEST_F(store, write_atomic_keeps_link_and_permission_bits) {
    fs::create_directories(root / "real");
    fs::path target = root / "real" / "doc.html";
    put(target, "old");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    fs::create_symlink(target, root / "link.html");

    ASSERT_TRUE(write_atomic(p("link.html").c_str(), "new", 3));
    EXPECT_TRUE(fs::is_symlink(root / "link.html"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(fs::status(target).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(fs::exists(target.string() + ".scrivlane-tmp"));
    EXPECT_FALSE(fs::exists(p("link.html") + ".scrivlane-tmp"));

    // A link planted under the temporary name is not written through.
    put(root / "victim", "keep");
    fs::create_symlink(root / "victim", target.string() + ".scrivlane-tmp");
    ASSERT_TRUE(write_atomic(target.string().c_str(), "newer", 5));
    EXPECT_EQ(slurp(root / "victim"), "keep");
    EXPECT_EQ(slurp(target), "newer");
    EXPECT_FALSE(fs::is_symlink(target));
}
#endif

// ---- Replacements under the lock ---------------------------------------------------

TEST_F(store, doc_commit_writes_only_over_the_loaded_version) {
    std::string doc = p("doc.html");
    put(doc, "v1");
    std::string v1 = version_of("v1");

    commit_result r = doc_commit(doc.c_str(), v1.c_str(), "v2", 2);
    EXPECT_EQ(r.status, commit_status::written);
    EXPECT_EQ(slurp(doc), "v2");
    EXPECT_EQ(std::string(r.version), version_of("v2"));

    // Built from v1, but the file is v2 now: refused, with what it holds.
    r = doc_commit(doc.c_str(), v1.c_str(), "v3", 2);
    ASSERT_EQ(r.status, commit_status::changed);
    EXPECT_EQ(r.current.view(), "v2");
    EXPECT_EQ(std::string(r.version), version_of("v2"));
    EXPECT_EQ(slurp(doc), "v2");

    fs::remove(doc);
    r = doc_commit(doc.c_str(), v1.c_str(), "v3", 2);
    EXPECT_EQ(r.status, commit_status::reread_failed);
    EXPECT_FALSE(fs::exists(doc));

    put(doc, "v1");
    store_steps.replace = fail_replace;
    r = doc_commit(doc.c_str(), v1.c_str(), "v3", 2);
    EXPECT_EQ(r.status, commit_status::write_failed);
    EXPECT_EQ(slurp(doc), "v1");

    for (auto& e : fs::directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().find(".scrivlane-lock"), std::string::npos);
}

TEST_F(store, doc_commit_checks_and_versions_documents_of_every_size) {
    std::string doc = p("doc.html");
    for (std::size_t n : edge_sizes) {
        SCOPED_TRACE(n);
        std::string was = filled(n, 1), next = filled(n + 3, 2);
        put(doc, was);
        doc_buffer loaded = read_whole_file(doc.c_str());
        commit_result r = doc_commit(doc.c_str(), version_of(was).c_str(), next.data(),
                                     next.size(), &loaded);
        ASSERT_EQ(r.status, commit_status::written);
        EXPECT_EQ(std::string(r.version), version_of(next));
        EXPECT_TRUE(slurp(doc) == next);

        // Built from a version the file no longer has: refused, unwritten.
        r = doc_commit(doc.c_str(), version_of(was).c_str(), was.data(), was.size());
        ASSERT_EQ(r.status, commit_status::changed);
        EXPECT_EQ(std::string(r.version), version_of(next));
        EXPECT_TRUE(r.current.view() == next);
        EXPECT_TRUE(slurp(doc) == next);
        EXPECT_FALSE(fs::exists(doc + ".scrivlane-tmp"));
    }
}

TEST_F(store, doc_commit_reads_again_into_a_spare_buffer_that_fits) {
    std::string doc = p("doc.html");
    put(doc, "v1 bytes");
    doc_buffer loaded = read_whole_file(doc.c_str());
    // Unchanged: the second read fills the spare buffer, which is then gone.
    commit_result r = doc_commit(doc.c_str(), version_of("v1 bytes").c_str(), "v2", 2, &loaded);
    EXPECT_EQ(r.status, commit_status::written);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(slurp(doc), "v2");

    // Changed and grown past the spare buffer: a buffer of its own, whole.
    loaded = read_whole_file(doc.c_str());
    put(doc, "v3, longer than before");
    r = doc_commit(doc.c_str(), version_of("v2").c_str(), "v4", 2, &loaded);
    ASSERT_EQ(r.status, commit_status::changed);
    EXPECT_EQ(r.current.view(), "v3, longer than before");
    EXPECT_FALSE(loaded);

    // Changed but shorter: read into the spare storage, with its NUL.
    loaded = read_whole_file(doc.c_str());
    const char* storage = loaded.bytes.get();
    put(doc, "v5");
    r = doc_commit(doc.c_str(), version_of("v3, longer than before").c_str(), "v6", 2, &loaded);
    ASSERT_EQ(r.status, commit_status::changed);
    EXPECT_EQ(r.current.bytes.get(), storage);
    EXPECT_EQ(r.current.view(), "v5");
    EXPECT_EQ(r.current.bytes[2], '\0');
}

// Another program writes the document at one stage of doc_commit: before the
// second read the version check refuses; after it, the state check just
// before the rename does. Either way nothing of the new bytes lands, the
// refusal carries what the file holds now, and no temporary remains.
struct stage_write {
    commit_stage stage;
    bool by_rename;  // a whole new file of the same size, as an editor saves
    bool cut = false;  // in place: cut to its first byte, as a save that truncates first
};
static stage_write current_stage_write;
static int stage_writes;

static void write_at_stage(const char* path, commit_stage stage) {
    if (stage != current_stage_write.stage) return;
    stage_writes++;
    if (current_stage_write.by_rename) {
        put(std::string(path) + ".editor", "v9");
        ASSERT_TRUE(os_replace_file((std::string(path) + ".editor").c_str(), path));
    } else if (current_stage_write.cut) {
        fs::resize_file(path, 1);
    } else {
        std::ofstream o(path, std::ios::binary | std::ios::app);
        o << " and more";
    }
}

TEST_F(store, doc_commit_refuses_a_document_written_by_another_program_meanwhile) {
    const stage_write cases[] = {
        {commit_stage::before_reread, false},
        {commit_stage::after_reread, false},
        {commit_stage::after_reread, false, true},
        {commit_stage::before_rename, false},
        {commit_stage::before_rename, true},
        {commit_stage::before_rename, false, true},
    };
    // Small, and large enough that the fingerprints run beside the writing.
    for (std::size_t pad : {std::size_t{0}, os_pages_min}) {
        for (const stage_write& c : cases) {
            SCOPED_TRACE(testing::Message() << "stage " << static_cast<int>(c.stage)
                                            << (c.by_rename ? ", by rename"
                                                : c.cut     ? ", cut short"
                                                            : ", in place")
                                            << ", " << pad << " more bytes");
            std::string doc = p("doc.html");
            std::string v1 = "v1" + std::string(pad, 'a'), v2 = "v2" + std::string(pad, 'b');
            put(doc, v1);
            current_stage_write = c;
            stage_writes = 0;
            store_test_commit_hook = write_at_stage;
            commit_result r = doc_commit(doc.c_str(), version_of(v1).c_str(), v2.data(),
                                         v2.size());
            store_test_commit_hook = nullptr;
            EXPECT_EQ(stage_writes, 1);
            std::string now = c.by_rename ? "v9" : c.cut ? v1.substr(0, 1) : v1 + " and more";
            ASSERT_EQ(r.status, commit_status::changed);
            EXPECT_TRUE(r.current.view() == now);
            EXPECT_EQ(std::string(r.version), version_of(now));
            EXPECT_TRUE(slurp(doc) == now);
            EXPECT_FALSE(fs::exists(doc + ".scrivlane-tmp"));
        }
    }
    // With nothing in between, the same commit goes through the check.
    std::string doc = p("doc.html");
    put(doc, "v1");
    EXPECT_EQ(doc_commit(doc.c_str(), version_of("v1").c_str(), "v2", 2).status,
              commit_status::written);
    EXPECT_EQ(slurp(doc), "v2");
}

// Another program holds the document so that no rename can replace it (the
// step plays the Windows sharing violation): doc_commit keeps trying, each
// time reading again, and refuses once the holder has saved; a holder that
// never lets go within the wait leaves the document as it was, and one that
// lets go in time sees the new bytes written with their version.
static int busy_renames;
static void save_at_third_try(const char* path, commit_stage stage) {
    if (stage != commit_stage::before_rename || ++busy_renames != 3) return;
    std::ofstream o(path, std::ios::binary | std::ios::app);
    o << " saved";
}
static int busy_tries_left;
int busy_then_free(const char* from, const char* to, bool* busy) {
    if (busy_tries_left-- > 0) return busy_replace(from, to, busy);
    return store_platform_steps.replace(from, to, busy);
}

// What doc_commit reports and stores is what it wrote: the new version is
// the fingerprint of the bytes now on disk, and with store_snapshot that
// version's snapshot holds them when it returns (so that a later refusal
// based on it shows the change), with or without threads.
TEST_F(store, doc_commit_versions_and_stores_exactly_the_bytes_written) {
    struct restore_threads {
        ~restore_threads() { os_thread_test_refuse = false; }
    } restore;
    for (bool refuse : {false, true}) {
        for (std::size_t n : {std::size_t{3}, doc_version_thread_min + 5, os_pages_min + 4097}) {
            SCOPED_TRACE(testing::Message() << n << " bytes" << (refuse ? ", no thread" : ""));
            std::string doc = p("doc.html");
            const std::string was = filled(n, 3), next = filled(n + 1, 4);
            put(doc, was);
            os_thread_test_refuse = refuse;
            commit_result r = doc_commit(doc.c_str(), version_of(was).c_str(), next.data(),
                                         next.size(), nullptr, true);
            os_thread_test_refuse = false;
            ASSERT_EQ(r.status, commit_status::written);
            const std::string on_disk = slurp(doc);
            EXPECT_TRUE(on_disk == next);
            EXPECT_EQ(std::string(r.version), version_of(on_disk));
            doc_buffer snap = load_snapshot(r.version);
            ASSERT_TRUE(snap);
            EXPECT_TRUE(snap.view() == next);
            // The next replacement, based on what was: refused, with the change.
            change_report c = change_since(r.version, was.data(), was.size());
            EXPECT_TRUE(c.has_snapshot);
        }
    }
    // A refused commit stores nothing.
    put(p("doc.html"), "v1");
    commit_result r = doc_commit(p("doc.html").c_str(), version_of("v0").c_str(), "v2", 2,
                                 nullptr, true);
    EXPECT_EQ(r.status, commit_status::changed);
    EXPECT_FALSE(load_snapshot(version_of("v2").c_str()));
}

static int fail_cut(std::FILE*, std::uint64_t) { return 0; }
static int cuts = 0;
static int counted_cut(std::FILE* f, std::uint64_t size) {
    cuts++;
    return os_file_cut(f, size);
}

// A commit after a read under the lock, with its temporary begun ahead as a
// copy of what was read: cut at the first edit and written on, the file
// holds exactly the new bytes (shorter, longer, edited at the start, inside
// or at the end), the version is theirs, and nothing is left beside it; so
// too when the copy was flushed already. A copy that cannot be cut, or that
// is begun with no thread to write it, gives the same file; one that is
// never taken is deleted, flushed or not.
TEST_F(store, doc_commit_after_a_read_under_the_lock_writes_on_from_the_copy) {
    struct restore {
        ~restore() {
            os_thread_test_refuse = false;
            store_steps = store_platform_steps;
        }
    } restore;
    const std::string doc = p("doc.html"), tmp = doc + ".scrivlane-tmp";
    const std::size_t n = 3 * doc_fingerprint_mark + 77;
    struct edit { std::size_t at, cut; std::string text; } const edits[] = {
        {0, 10, "x"}, {n / 2, 1, std::string(5000, 'y')}, {n - 3, 3, ""}, {n, 0, "tail"}};
    store_file_steps cut_fails = store_platform_steps, counted = store_platform_steps;
    cut_fails.cut = fail_cut;
    counted.cut = counted_cut;
    // 0: as a replace begins it; 1: it cannot be cut; 2: no thread; 3: flushed ahead.
    for (int variant = 0; variant < 4; variant++) {
        for (const edit& e : edits) {
            SCOPED_TRACE(testing::Message() << "variant " << variant << ", edit at " << e.at);
            const std::string was = filled(n, static_cast<unsigned>(e.at) + 1);
            const std::string next = was.substr(0, e.at) + e.text + was.substr(e.at + e.cut);
            put(doc, was);
            os_lock lock = doc_lock_acquire(doc.c_str());
            ASSERT_TRUE(lock.held());
            doc_fingerprint fp;
            commit_basis basis;
            doc_buffer loaded = doc_load_started(doc.c_str(), &fp, true, &basis.seen, &basis.have_id);
            ASSERT_TRUE(loaded);
            char v[version_text_size];
            doc_version_finish(&fp, v);
            // Set before the copy's thread reads it, and kept until it is joined.
            store_steps = variant == 1 ? cut_fails : counted;
            cuts = 0;
            commit_ahead ahead;
            os_thread_test_refuse = variant == 2;
            doc_commit_ahead(&ahead, doc.c_str(), loaded.bytes.get(), loaded.len);
            os_thread_test_refuse = false;
            if (variant == 3) doc_commit_ahead_flush(&ahead);
            basis.marks = fp.marks.get();
            basis.ahead = &ahead;
            basis.same = e.at;
            commit_result r = doc_commit(doc.c_str(), v, next.data(), next.size(), &loaded, true,
                                         &basis);
            store_steps = store_platform_steps;
            // Written on from the copy.
            if (variant != 1) {
                EXPECT_EQ(cuts, 1);
            }
            ASSERT_EQ(r.status, commit_status::written);
            EXPECT_TRUE(slurp(doc) == next);
            EXPECT_EQ(std::string(r.version), version_of(next));
            EXPECT_FALSE(fs::exists(tmp));
        }
    }
    // Begun and never taken: gone with it.
    put(doc, filled(n, 9));
    {
        doc_buffer loaded = read_whole_file(doc.c_str());
        commit_ahead ahead;
        doc_commit_ahead(&ahead, doc.c_str(), loaded.bytes.get(), loaded.len);
        EXPECT_TRUE(fs::exists(tmp));
        put(p("other.html"), "x");
        commit_ahead flushed;
        doc_commit_ahead(&flushed, p("other.html").c_str(), loaded.bytes.get(), loaded.len);
        doc_commit_ahead_flush(&flushed);
        EXPECT_TRUE(fs::exists(p("other.html.scrivlane-tmp")));
    }
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_FALSE(fs::exists(p("other.html.scrivlane-tmp")));
}

TEST_F(store, doc_commit_waits_for_a_held_document_reading_it_again) {
    // Small, and large enough that the fingerprints run beside the writing.
    for (std::size_t pad : {std::size_t{0}, os_pages_min}) {
        SCOPED_TRACE(pad);
        std::string doc = p("doc.html");
        std::string v1 = "v1" + std::string(pad, 'a'), v2 = "v2" + std::string(pad, 'b');
        std::string saved = v1 + " saved";
        put(doc, v1);
        store_steps.replace = busy_replace;
        busy_renames = 0;
        store_test_commit_hook = save_at_third_try;
        commit_result r = doc_commit(doc.c_str(), version_of(v1).c_str(), v2.data(), v2.size());
        store_test_commit_hook = nullptr;
        ASSERT_EQ(r.status, commit_status::changed);
        EXPECT_EQ(busy_renames, 3);
        EXPECT_TRUE(r.current.view() == saved);
        EXPECT_EQ(std::string(r.version), version_of(saved));
        EXPECT_TRUE(slurp(doc) == saved);
        EXPECT_FALSE(fs::exists(doc + ".scrivlane-tmp"));

        r = doc_commit(doc.c_str(), version_of(saved).c_str(), v2.data(), v2.size());
        EXPECT_EQ(r.status, commit_status::write_failed);
        EXPECT_TRUE(slurp(doc) == saved);
        EXPECT_FALSE(fs::exists(doc + ".scrivlane-tmp"));

        store_steps.replace = busy_then_free;
        busy_tries_left = 2;
        r = doc_commit(doc.c_str(), version_of(saved).c_str(), v2.data(), v2.size());
        EXPECT_EQ(busy_tries_left, -1);
        ASSERT_EQ(r.status, commit_status::written);
        EXPECT_EQ(std::string(r.version), version_of(v2));
        EXPECT_TRUE(slurp(doc) == v2);
        EXPECT_FALSE(fs::exists(doc + ".scrivlane-tmp"));
        store_steps = store_platform_steps;
    }
}

// Two processes each append their numbered lines to one document through
// doc_commit, re-loading whenever refused. Every line of both must end up in
// the document, each writer's in order, with the padding intact: a lost or
// mixed replacement shows as a missing line or a torn document.
TEST_F(store, two_processes_replacing_one_document_never_lose_or_mix) {
    std::string self = os_self_exe();
    std::size_t cut = self.find_last_of("/\\");
    ASSERT_NE(cut, std::string::npos);
    std::string helper = self.substr(0, cut + 1) + "store_lock_helper";
#ifdef _WIN32
    helper += ".exe";
#endif
    const int count = 40;
    std::string doc = p("shared.html");
    std::string padding(256 * 1024, '.');
    padding += "\n";
    put(doc, padding);

    int codes[2] = {-1, -1};
    auto run = [&](int writer) {
        std::string cmd = "\"" + helper + "\" \"" + doc + "\" " + std::to_string(writer) + " " +
                          std::to_string(count);
#ifdef _WIN32
        cmd = "\"" + cmd + "\"";  // cmd /c strips one outer pair
#endif
        codes[writer - 1] = std::system(cmd.c_str());
    };
    std::thread a(run, 1), b(run, 2);
    a.join();
    b.join();
    ASSERT_EQ(codes[0], 0);
    ASSERT_EQ(codes[1], 0);

    std::string got = slurp(doc);
    ASSERT_EQ(got.compare(0, padding.size(), padding), 0) << "padding damaged";
    std::istringstream lines(got.substr(padding.size()));
    int next[2] = {0, 0};
    std::string line;
    int total = 0;
    while (std::getline(lines, line)) {
        int w = 0, i = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &w, &i), 2) << line;
        ASSERT_TRUE(w == 1 || w == 2) << line;
        EXPECT_EQ(i, next[w - 1]) << "writer " << w << " out of order or lost";
        next[w - 1] = i + 1;
        total++;
    }
    EXPECT_EQ(total, 2 * count);
    EXPECT_FALSE(fs::exists(doc + ".scrivlane-tmp"));
    EXPECT_FALSE(fs::exists(doc + ".scrivlane-lock"));
}
