// A replacement cut short by a crash, in the manner of LevelDB's
// fault_injection_test: the store's file steps run through a layer that keeps
// written bytes in memory until they are synced, and after the k-th step the
// process "dies": every later step does nothing and fails, and whatever was
// not synced is lost. Whatever k, the document is whole (the old bytes or the
// new ones) and the next replacement goes through.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "store/file_steps.h"
#include "store/store.h"
#include "store_files.h"

namespace fs = std::filesystem;

namespace {

// How many steps still run; at 0 the process has died.
int steps_left = 0;
int steps_taken = 0;
// Bytes written but not yet synced (one file is written at a time).
std::string unsynced;

bool still_running() {
    if (steps_left == 0) return false;
    steps_left--;
    steps_taken++;
    return true;
}

int crash_remove(const char* path) {
    return still_running() ? store_platform_steps.remove(path) : 0;
}
std::FILE* crash_create(const char* path, const char* like) {
    return still_running() ? store_platform_steps.create(path, like) : nullptr;
}
std::size_t crash_write(const void* bytes, std::size_t len, std::FILE*) {
    if (!still_running()) return 0;
    unsynced.append(static_cast<const char*>(bytes), len);
    return len;
}
int crash_sync(std::FILE* f) {
    if (!still_running()) return 0;
    std::size_t n = store_platform_steps.write(unsynced.data(), unsynced.size(), f);
    bool whole = n == unsynced.size();
    unsynced.clear();
    return whole && store_platform_steps.sync(f);
}
int crash_close(std::FILE* f) {
    bool running = still_running();
    // A dead process's files are closed by the system, and what it had not
    // synced is gone.
    unsynced.clear();
    int closed = store_platform_steps.close(f);
    return running && closed;
}
int crash_replace(const char* from, const char* to, bool* busy) {
    return still_running() ? store_platform_steps.replace(from, to, busy) : 0;
}

const store_file_steps crashing_steps = {
    // No temporary here is begun ahead of its new bytes, so nothing is cut.
    crash_remove, crash_create, crash_write, nullptr, crash_sync, crash_close, crash_replace,
};

class crash : public testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("scrivlane-crash-" + std::to_string(os_unix_ms()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override {
        store_steps = store_platform_steps;
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

}  // namespace

TEST_F(crash, after_any_step_the_document_is_whole_and_the_next_replace_works) {
    const std::string old_bytes = "<p>old</p>\n";
    const std::string new_bytes = "<p>the new bytes, longer than the old</p>\n";
    const std::string next_bytes = "<p>next</p>\n";
    // A whole replacement takes this many steps; the last case crashes after
    // all of them, which is no crash at all.
    const int all_steps = 6;
    for (int k = 0; k <= all_steps; k++) {
        SCOPED_TRACE(testing::Message() << "crash after step " << k);
        fs::path doc = root / ("doc" + std::to_string(k) + ".html");
        put(doc, old_bytes);
        std::string path = doc.string();

        store_steps = crashing_steps;
        steps_left = k;
        steps_taken = 0;
        unsynced.clear();
        commit_result r = doc_commit(path.c_str(), version_of(old_bytes).c_str(),
                                     new_bytes.data(), new_bytes.size());
        store_steps = store_platform_steps;
        EXPECT_EQ(steps_taken, k);
        EXPECT_EQ(r.status, k == all_steps ? commit_status::written : commit_status::write_failed);

        std::string now = slurp(doc);
        EXPECT_EQ(now, k == all_steps ? new_bytes : old_bytes);
        // What the crash left under the temporary name: nothing before it
        // was made or once it was renamed; nothing of the bytes until they
        // were synced.
        std::string tmp = path + ".scrivlane-tmp";
        const char* left[] = {nullptr, nullptr, "", "", new_bytes.c_str(), new_bytes.c_str(),
                              nullptr};
        if (left[k]) EXPECT_EQ(slurp(tmp), left[k]);
        else EXPECT_FALSE(fs::exists(tmp));

        // The next replacement, over whatever is there, with whatever the
        // crash left beside it.
        r = doc_commit(path.c_str(), version_of(now).c_str(), next_bytes.data(),
                       next_bytes.size());
        EXPECT_EQ(r.status, commit_status::written);
        EXPECT_EQ(slurp(doc), next_bytes);
        EXPECT_FALSE(fs::exists(path + ".scrivlane-tmp"));
        EXPECT_FALSE(fs::exists(path + ".scrivlane-lock"));
    }
}
