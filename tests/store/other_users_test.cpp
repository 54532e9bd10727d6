// Documents and lock files that belong to another user (POSIX). Who owns
// what needs two users: the cases run as root, and each part that plays the
// other user runs in a child process that has become the user nobody.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "store/store.h"
#include "store_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t other_uid = 65534;
constexpr gid_t other_gid = 65534;

// Runs `body` in a child process as the user nobody: its exit code, or -1.
template <class F>
int as_other_user(F body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(other_gid) != 0 || setuid(other_uid) != 0)
            _exit(100);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const owner&) const = default;
};
owner owner_of(const fs::path& p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return {st.st_uid, st.st_gid};
}

class other_users : public testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to play two users";
        const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() /
               (std::string("scrivlane-owners-") + t->name() + "-" + std::to_string(os_unix_ms()));
        fs::remove_all(root);
        fs::create_directories(root);
        // Open to both users; the documents below say whose they are.
        fs::permissions(root, fs::perms::all);
    }
    void TearDown() override {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

}  // namespace

// A document that another user owns and this one may write keeps its owner
// and group when replaced; where they cannot be kept (only root may give a
// file away) the replacement is refused and the document stays as it was.
TEST_F(other_users, a_replaced_document_keeps_its_owner_or_is_refused) {
    const fs::path doc = root / "doc.html";
    put(doc, "original");
    ASSERT_EQ(chown(doc.c_str(), other_uid, other_gid), 0);
    fs::permissions(doc, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::group_write | fs::perms::others_read |
                             fs::perms::others_write);
    // Root may: the new file is nobody's, with the same bits.
    ASSERT_TRUE(write_atomic(doc.c_str(), "by root", 7));
    EXPECT_EQ(slurp(doc), "by root");
    EXPECT_TRUE((owner_of(doc) == owner{other_uid, other_gid}));
    EXPECT_EQ(fs::status(doc).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);

    // Root's document, writable by all, replaced by nobody: refused.
    ASSERT_EQ(chown(doc.c_str(), 0, 0), 0);
    int code = as_other_user([&] {
        file_failure why;
        if (write_atomic(doc.c_str(), "by nobody", 9, &why)) return 1;
        if (why.code != EPERM || why.path != doc.string() + ".scrivlane-tmp") return 2;
        commit_result r = doc_commit(doc.c_str(), version_of("by root").c_str(), "by nobody", 9);
        return r.status == commit_status::write_failed ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slurp(doc), "by root");
    EXPECT_TRUE((owner_of(doc) == owner{0, 0}));
    EXPECT_FALSE(fs::exists(doc.string() + ".scrivlane-tmp"));
}

// A lock file that another user left beside a document: one this user may
// read is opened for reading, which is all the lock needs, and stays; one it
// may not even read refuses the replacement, naming the lock file and why.
TEST_F(other_users, a_lock_file_left_by_another_user) {
    const fs::path doc = root / "doc.html";
    const std::string lock = doc.string() + ".scrivlane-lock";
    put(doc, "original");
    ASSERT_EQ(chown(doc.c_str(), other_uid, other_gid), 0);
    put(lock, "");
    fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read);
    int code = as_other_user([&] {
        commit_result r = doc_commit(doc.c_str(), version_of("original").c_str(), "new", 3);
        return r.status == commit_status::written ? 0 : 1 + static_cast<int>(r.status);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slurp(doc), "new");
    EXPECT_TRUE(fs::exists(lock)) << "someone else's lock file was removed";
    EXPECT_TRUE((owner_of(lock) == owner{0, 0}));

    fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
    code = as_other_user([&] {
        commit_result r = doc_commit(doc.c_str(), version_of("new").c_str(), "newer", 5);
        if (r.status != commit_status::lock_failed) return 1;
        if (r.failure.path != lock || r.failure.code != EACCES) return 2;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slurp(doc), "new");
    EXPECT_TRUE(fs::exists(lock));
}

#endif  // !_WIN32
