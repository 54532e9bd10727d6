#include <gtest/gtest.h>

#include "cli/console.h"

TEST(base_name, cuts_behind_the_last_separator) {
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
