#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace {

struct options_case {
    const char* name;
    std::vector<const char*> words;
    int ok;
    const char* base;
    const char* old_text;
    const char* new_text;
    std::int64_t at;
};

}  // namespace

TEST(replace_options, table) {
    const options_case cases[] = {
        {"no words", {}, 0, nullptr, nullptr, nullptr, -1},
        {"all three", {"--base", "b", "--old", "o", "--new", "n"}, 1, "b", "o", "n", -1},
        {"any order, with --at", {"--new", "", "--at", "42", "--old", "o", "--base", "b"},
         1, "b", "o", "", 42},
        {"last one wins", {"--base", "x", "--old", "o", "--new", "n", "--base", "y"},
         1, "y", "o", "n", -1},
        {"a value that looks like a name", {"--base", "b", "--old", "--new", "--new", "n"},
         1, "b", "--new", "n", -1},
        {"empty --base passes", {"--base", "", "--old", "o", "--new", "n"}, 1, "", "o", "n", -1},
        {"empty --old", {"--base", "b", "--old", "", "--new", "n"}, 0, "b", "", "n", -1},
        {"--new missing", {"--base", "b", "--old", "o"}, 0, "b", "o", nullptr, -1},
        {"--base missing", {"--old", "o", "--new", "n"}, 0, nullptr, "o", "n", -1},
        {"name without value", {"--base", "b", "--old", "o", "--new", "n", "--at"},
         0, "b", "o", "n", -1},
        {"unknown name", {"--base", "b", "--old", "o", "--new", "n", "--force", "1"},
         0, "b", "o", "n", -1},
        {"--at letters", {"--at", "abc", "--base", "b", "--old", "o", "--new", "n"},
         1, "b", "o", "n", 0},
        {"--at blanks, sign, tail", {"--at", "  +17x", "--base", "b", "--old", "o", "--new", "n"},
         1, "b", "o", "n", 17},
        {"--at negative", {"--at", "-1", "--base", "b", "--old", "o", "--new", "n"},
         1, "b", "o", "n", -1},
        {"--at too large", {"--at", "99999999999999999999", "--base", "b", "--old", "o", "--new", "n"},
         1, "b", "o", "n", LLONG_MAX},
        {"--at too small", {"--at", "-99999999999999999999", "--base", "b", "--old", "o", "--new", "n"},
         1, "b", "o", "n", LLONG_MIN},
    };
    for (const options_case& c : cases) {
        replace_options o;
        int ok = parse_replace_options(static_cast<int>(c.words.size()), c.words.data(), &o);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_STREQ(o.base, c.base) << c.name;
        EXPECT_STREQ(o.old_text, c.old_text) << c.name;
        EXPECT_STREQ(o.new_text, c.new_text) << c.name;
        EXPECT_EQ(o.at, c.at) << c.name;
    }
}
