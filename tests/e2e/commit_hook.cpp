// Linked into scrivlane_hooked only: the tool itself with the document
// store's commit hook set, so that the end-to-end tests can play another
// program writing the document at one exact moment of a replacement.
//
//   SCRIVLANE_TEST_STAGE   "reread" (before the second read), "after-reread"
//                          (the second read made, its fingerprint not begun)
//                          or "rename" (after the temporary is written,
//                          before the rename)
//   SCRIVLANE_TEST_APPEND  bytes appended to the document at that moment
//   SCRIVLANE_TEST_DELETE  any value: the document is deleted instead
// With no stage set the hook does nothing, and the tool behaves as shipped.
#include "platform/files.h"
#include "platform/process.h"
#include "store/store.h"

#include <cstdio>
#include <string>

static void write_meanwhile(const char* path, commit_stage stage) {
    std::string want = os_getenv("SCRIVLANE_TEST_STAGE");
    const char* name = stage == commit_stage::before_reread ? "reread"
                       : stage == commit_stage::before_rename ? "rename"
                                                              : "after-reread";
    if (want != name) return;
    if (!os_getenv("SCRIVLANE_TEST_DELETE").empty()) {
        (void)os_delete_file(path);
        return;
    }
    std::string bytes = os_getenv("SCRIVLANE_TEST_APPEND");
    os_file f(os_fopen(path, "ab"));
    if (f) std::fwrite(bytes.data(), 1, bytes.size(), f.f);
}

// Set before main runs; the store's pointer is constant-initialised to null.
static const bool hook_installed = (store_test_commit_hook = write_meanwhile, true);
