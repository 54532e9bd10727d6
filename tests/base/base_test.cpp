/*
 * Checks the small helpers that the rest of the program builds on: cutting a file name out of a
 * path, printing a bounded excerpt, finding and creating the data folder, and, on Windows,
 * converting between UTF-8 and wide text. The first two are pure functions tested from tables. The
 * data folder depends on environment variables and the working folder, which belong to the whole
 * process, so a fixture saves them, moves into a fresh folder tree and restores them; those tests
 * must not run side by side in one process. Which fallbacks are tested depends on the platform.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/base.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"

namespace fs = std::filesystem;

TEST(base_name, cuts_behind_the_last_separator) {
    // Both separators count on every platform, and the last of either kind wins. A path that ends
    // in one has an empty name.
    struct { const char* path; const char* want; } cases[] = {
        {"C:\\docs/site\\page.html", "page.html"},
        {"docs/page.html", "page.html"},
        {"page.html", "page.html"},
        {"docs/", ""},
        {"docs\\", ""},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_STREQ(base_name(c.path), c.want) << c.path;
}

TEST(base_name, points_into_the_given_text) {
    const char path[] = "a\\b/c";
    // Compares addresses, not text: the name starts at offset 4 of "a\b/c". As it is no copy, it
    // is valid just as long as the path it was cut from.
    EXPECT_EQ(base_name(path), path + 4);
}

// What print_excerpt appends, behind what the buffer held.
static std::string excerpt(std::string_view bytes, std::uint64_t cap) {
    // The "<" stands for text already in the buffer; it would be gone if print_excerpt replaced
    // the content instead of appending.
    std::string out = "<";
    print_excerpt(&out, bytes.data(), bytes.size(), cap);
    EXPECT_EQ(out[0], '<');
    return out.substr(1);
}

TEST(print_excerpt, escapes_and_cuts_at_the_cap) {
    using namespace std::string_literals;
    // The dots mean that bytes were left out, so five bytes with cap 5 get none and six get
    // "abcde...". The cap may cut a UTF-8 sequence in two: with cap 3, the second two-byte
    // character keeps its first byte.
    struct { const char* name; std::string in; std::uint64_t cap; std::string want; } cases[] = {
        {"length equal to cap", "abcde", 5, "abcde"},
        {"length cap + 1", "abcdef", 5, "abcde..."},
        {"shorter than cap", "ab", 200, "ab"},
        {"empty", "", 5, ""},
        {"cap 0", "abc", 0, "..."},
        {"line feed", "a\nb", 200, "a\\nb"},
        {"carriage return", "a\r\nb", 200, "a\\r\\nb"},
        {"tab", "\ta\t", 200, "\\ta\\t"},
        {"other control bytes unchanged", "\x01\x1b\x7f"s + '\0' + "x", 200,
         "\x01\x1b\x7f"s + '\0' + "x"},
        {"backslash unchanged", "a\\nb", 200, "a\\nb"},
        // The cap counts input bytes: the escaped line feed counts as one.
        {"escape counts one byte", "\n\n\nabc", 4, "\\n\\n\\na..."},
        {"cut inside a UTF-8 sequence", "\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3..."},
    };
    for (auto& c : cases) EXPECT_EQ(excerpt(c.in, c.cap), c.want) << c.name;
}

TEST(print_excerpt, reads_no_byte_beyond_the_cap) {
    // Only the first cap bytes may be touched: the rest is not even there.
    std::string bytes = "xyz";
    // Claims 2^40 bytes where three exist. With cap 3 the answer is those three and the dots,
    // because the length, not a look at the next byte, tells that more follows.
    std::uint64_t huge = std::uint64_t{1} << 40;
    std::string out;
    print_excerpt(&out, bytes.data(), huge, 3);
EXPECT_EQ(out, "xyz...");
}

// Sets the data-folder variables for one test and puts them back afterwards,
// inside a fresh temporary folder that is also the working folder.
class data_dir_test : public testing::Test {
protected:
    static constexpr const char* vars[] = {"LOCALAPPDATA", "XDG_STATE_HOME", "HOME"};
    // Matched to vars by index. An empty entry is restored as unset, so a variable that was set
    // but empty before the test comes back unset.
    std::string saved[3];
    fs::path root, old_cwd;

    void SetUp() override {
        for (int i = 0; i < 3; i++) saved[i] = os_getenv(vars[i]);
        // Time and test name together keep runs and tests out of each other's folders.
        root = fs::temp_directory_path() /
               ("scrivlane-data-dir-" + std::to_string(os_unix_ms()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root / "cwd");
        old_cwd = fs::current_path();
        fs::current_path(root / "cwd");
    }
    void TearDown() override {
        for (int i = 0; i < 3; i++)
            os_setenv(vars[i], saved[i].empty() ? nullptr : saved[i].c_str());
        // The working folder has to be left before the tree is removed, as Windows does not delete
        // a folder that is in use as one.
        fs::current_path(old_cwd);
        std::error_code ec;
        // The form with an error code does not throw, so a failed clean-up does not fail the test.
        fs::remove_all(root, ec);
    }
    // Joins with the platform's own separator, since data_dir's result is compared as text.
    static std::string joined(const std::string& a, const char* b) {
        return a + os_path_separator() + b;
    }
    // Nothing was created next to the test: no folder at all in the working
    // folder, and none below the root but the working folder.
    void expect_nothing_created() {
        EXPECT_TRUE(fs::is_empty(root / "cwd"));
        int entries = 0;
        for (auto& e : fs::directory_iterator(root)) { (void)e; entries++; }
        // The one entry is cwd, which SetUp made.
        EXPECT_EQ(entries, 1);
    }
};

TEST_F(data_dir_test, creates_both_levels_and_gives_the_same_text_again) {
    std::string appdata = (root / "app").string();
    fs::create_directory(appdata);
    // This variable comes first on every platform, so the other two can stay as they are here.
    ASSERT_TRUE(os_setenv("LOCALAPPDATA", appdata.c_str()));
    std::string want = joined(joined(appdata, "Scrivlane"), "logs");

    EXPECT_EQ(data_dir("logs"), want);
    EXPECT_TRUE(fs::is_directory(root / "app" / "Scrivlane"));
    EXPECT_TRUE(fs::is_directory(root / "app" / "Scrivlane" / "logs"));
    // Folders that exist already are no failure, and the answer stays the same.
    EXPECT_EQ(data_dir("logs"), want);  // both exist now

    // Scrivlane exists, session does not yet.
    EXPECT_EQ(data_dir("session"), joined(joined(appdata, "Scrivlane"), "session"));
    EXPECT_TRUE(fs::is_directory(root / "app" / "Scrivlane" / "session"));
}

#ifdef _WIN32
TEST_F(data_dir_test, gives_none_and_creates_nothing_without_localappdata) {
    ASSERT_TRUE(os_setenv("LOCALAPPDATA", nullptr));
    EXPECT_EQ(data_dir("logs"), "");
    // Set but empty counts as unset; taken as a root, it would lead to a path with no folder in
    // front.
    ASSERT_TRUE(os_setenv("LOCALAPPDATA", ""));
    EXPECT_EQ(data_dir("logs"), "");
    expect_nothing_created();
}
#else
TEST_F(data_dir_test, falls_back_to_xdg_state_home_when_localappdata_is_unset_or_empty) {
    std::string state = (root / "state").string();
    fs::create_directory(state);
    ASSERT_TRUE(os_setenv("XDG_STATE_HOME", state.c_str()));
    std::string want = joined(joined(state, "Scrivlane"), "logs");
    // LOCALAPPDATA goes before XDG_STATE_HOME, so the fallback shows only once it is out of the
    // way, first unset and then empty.
    ASSERT_TRUE(os_setenv("LOCALAPPDATA", nullptr));
    EXPECT_EQ(data_dir("logs"), want);
    EXPECT_TRUE(fs::is_directory(root / "state" / "Scrivlane" / "logs"));
    ASSERT_TRUE(os_setenv("LOCALAPPDATA", ""));
    EXPECT_EQ(data_dir("logs"), want);
}

TEST_F(data_dir_test, falls_back_to_local_state_below_home) {
    std::string home = (root / "home").string();
    fs::create_directory(home);
    ASSERT_TRUE(os_setenv("LOCALAPPDATA", nullptr));
    ASSERT_TRUE(os_setenv("XDG_STATE_HOME", nullptr));
    ASSERT_TRUE(os_setenv("HOME", home.c_str()));
    EXPECT_EQ(data_dir("logs"), home + "/.local/state/Scrivlane/logs");
    EXPECT_TRUE(fs::is_directory(root / "home" / ".local" / "state" / "Scrivlane" / "logs"));
    // Folders created on the way down are private too: owner_all is mode 0700, and the comparison
    // is exact, so a single bit for group or others fails it.
    EXPECT_EQ(fs::status(root / "home" / ".local" / "state").permissions(), fs::perms::owner_all);
}

// A relative XDG_STATE_HOME is no folder at all (the XDG rules say to ignore
// it): taken as it stands it would put the data wherever the tool was
// started, here the working folder.
TEST_F(data_dir_test, a_relative_xdg_state_home_is_ignored) {
    std::string home = (root / "home").string();
    fs::create_directory(home);
    ASSERT_TRUE(os_setenv("LOCALAPPDATA", nullptr));
    ASSERT_TRUE(os_setenv("HOME", home.c_str()));
    // The third one leaves the working folder and comes back into it, so all three would end up in
    // cwd/state, where the check for an empty folder finds them.
    for (const char* relative : {"state", "./state", "../cwd/state"}) {
        ASSERT_TRUE(os_setenv("XDG_STATE_HOME", relative));
        EXPECT_EQ(data_dir("logs"), home + "/.local/state/Scrivlane/logs") << relative;
        EXPECT_TRUE(fs::is_empty(root / "cwd")) << relative;
    }
}

TEST_F(data_dir_test, creates_a_missing_xdg_state_home_private_to_the_user) {
    // Two levels missing: the state folder and the one above it.
    fs::path state = root / "missing" / "state";
    ASSERT_TRUE(os_setenv("LOCALAPPDATA", nullptr));
    ASSERT_TRUE(os_setenv("XDG_STATE_HOME", state.string().c_str()));
    EXPECT_EQ(data_dir("session"), state.string() + "/Scrivlane/session");
    EXPECT_TRUE(fs::is_directory(state / "Scrivlane" / "session"));
    EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
    // Checks the upper of the two missing levels as well, because a private folder below an open
    // one could still be renamed or replaced.
    EXPECT_EQ(fs::status(root / "missing").permissions(), fs::perms::owner_all);
}

// Without it the tool would keep no snapshots and no log.
TEST_F(data_dir_test, creates_a_missing_localappdata_private_to_the_user) {
    // As with the state folder above, two levels are missing, and both must be created with mode
    // 0700.
    fs::path appdata = root / "missing" / "app";
    ASSERT_TRUE(os_setenv("LOCALAPPDATA", appdata.string().c_str()));
    EXPECT_EQ(data_dir("session"), appdata.string() + "/Scrivlane/session");
    EXPECT_TRUE(fs::is_directory(appdata / "Scrivlane" / "session"));
    EXPECT_EQ(fs::status(appdata).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(root / "missing").permissions(), fs::perms::owner_all);
}

TEST_F(data_dir_test, data_folders_are_private_to_the_user) {
    std::string appdata = (root / "app").string();
    // Made by the test with the default mode; the checks below cover just the two levels that
    // data_dir adds.
    fs::create_directory(appdata);
    ASSERT_TRUE(os_setenv("LOCALAPPDATA", appdata.c_str()));
    ASSERT_FALSE(data_dir("session").empty());
    EXPECT_EQ(fs::status(root / "app" / "Scrivlane").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(root / "app" / "Scrivlane" / "session").permissions(),
              fs::perms::owner_all);
}

TEST_F(data_dir_test, gives_none_and_creates_nothing_without_any_root) {
    // All three must go: any one left over from the surrounding environment would give data_dir a
    // root, and real folders would be created there.
    ASSERT_TRUE(os_setenv("LOCALAPPDATA", nullptr));
    ASSERT_TRUE(os_setenv("XDG_STATE_HOME", nullptr));
    ASSERT_TRUE(os_setenv("HOME", nullptr));
    EXPECT_EQ(data_dir("logs"), "");
    expect_nothing_created();
}
#endif

#ifdef _WIN32
TEST(utf8_conversion, round_trips_text_outside_every_code_page) {
    // e acute, two CJK ideographs, a grinning face (a surrogate pair).
    const char utf8[] = "caf\xc3\xa9 \xe6\x96\x87\xe6\x9b\xb8 \xf0\x9f\x98\x80";
    // A wide character has 16 bits on Windows, so the face, U+1F600, takes two: 0xd83d and 0xde00.
    const wchar_t wide[] = L"caf\u00e9 \u6587\u66f8 \xd83d\xde00";
    EXPECT_EQ(wide_from_utf8(utf8), std::wstring(wide));
    EXPECT_EQ(utf8_from_wide(wide), std::string(utf8));
    EXPECT_EQ(utf8_from_wide(wide_from_utf8(utf8).c_str()), std::string(utf8));
    EXPECT_EQ(utf8_from_wide(L""), "");
    EXPECT_EQ(wide_from_utf8(""), L"");
}

TEST(utf8_conversion, malformed_input_gives_the_replacement_character) {
    // Half of a surrogate pair is no character. The arrays end in 0 because the conversion takes
    // no length.
    const wchar_t lone_high[] = {L'a', 0xd800, L'b', 0};
    const wchar_t lone_low[] = {0xdc00, 0};
    // The three bytes are U+FFFD in UTF-8. The literal is split because a "b" right behind \xbd
    // would be read as another hex digit.
    EXPECT_EQ(utf8_from_wide(lone_high), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(utf8_from_wide(lone_low), "\xef\xbf\xbd");
    EXPECT_EQ(wide_from_utf8("a\xff" "b"), std::wstring(L"a\ufffdb"));
    // 0xc3 opens a two-byte sequence whose second byte is missing; the end of the text counts as
    // malformed, not as nothing.
    EXPECT_EQ(wide_from_utf8("\xc3"), std::wstring(L"\ufffd"));  // cut short
}
#endif
