// Document files, versions, snapshots, atomic replacement, the change report.
//
// Everything works on whole files held in memory and keeps no state between
// calls: each operation opens, works and closes. Nothing here prints: the
// change report is returned (change_since) and rendered into a buffer
// (show_change). Paths are UTF-8.
//
// A version is FNV-1a 64 over every byte of the file from this program's own
// start value (doc_start_value), shown as 16 lowercase hex digits and always
// compared as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/pages.h"
#include "platform/thread.h"

// The fingerprint's start value: fixed for all time, since a version computed
// from any other start is a different version text.
inline constexpr std::uint64_t doc_start_value = 0x5c41b6e2d9f07a13ULL;
inline constexpr std::uint64_t fnv_prime_64 = 0x100000001B3ULL;

// Version text: 16 digits and a NUL.
inline constexpr std::size_t version_text_size = 17;

// The largest document or snapshot: one byte less than 2^31 on every platform.
inline constexpr std::uint64_t doc_max_len = 2147483647;

// Frees a document's bytes as they were had: a view of the file when `view`
// is a view's slot (os_view_open), else from os_pages_alloc when `mapped`
// is not 0, else from the heap.
struct doc_bytes_free {
    std::size_t mapped = 0;
    int view = -1;
    void operator()(char* p) const {
        if (view >= 0) os_view_close(p, mapped, view);
        else if (mapped) os_pages_free(p, mapped);
        else delete[] p;
    }
};

// A whole file in one allocation of len + 1 bytes, or a read-only view of
// it (doc_load_started, doc_commit's second read); bytes[len] is a NUL that
// len does not count (the file's own bytes may hold NULs too). Empty (no
// bytes) means "no buffer". A view is never written to.
struct doc_buffer {
    std::unique_ptr<char[], doc_bytes_free> bytes;
    std::uint64_t len = 0;
    explicit operator bool() const { return bytes != nullptr; }
    std::string_view view() const {
        return {bytes.get(), static_cast<std::size_t>(len)};
    }
};

// Why a file operation failed: the OS's code (0 where the reason was none of
// the OS's: a read-only target, a file too large, memory, a wait that ran
// out) and the file it failed on, which may be the temporary or the lock
// file beside the document; where the reason is the store's own and says
// more than that something failed, `reason` gives it ("has 2 links").
struct file_failure {
    int code = 0;
    std::string path;
    std::string reason;
    file_failure() = default;
    file_failure(int c, std::string p, std::string r = {})
        : code(c), path(std::move(p)), reason(std::move(r)) {}
};

// The whole file, or no buffer when it cannot be opened, is no regular file
// (refused at once: a FIFO is never waited on), is 2^31 bytes or larger,
// yields fewer bytes than its size, or memory runs out. A file that grows
// while it is read yields the bytes it had when its size was taken. An open
// that meets another program's rename (Windows' sharing violation) is tried
// again for up to doc_busy_wait_ms. A failure leaves the OS's reason, where
// there is one, in os_last_error().
doc_buffer read_whole_file(const char* path);

// Creates or truncates the file and writes all bytes. 1 when every byte was
// written and the close succeeded; on 0 the file may be left partly written.
[[nodiscard]] int write_whole_file(const char* path, const char* bytes, std::uint64_t len);

// Replaces the document with exactly these bytes, or leaves it unchanged.
// A document reached through a symbolic link is replaced at the link's real
// target, so the link stays a link. A read-only target (os_is_read_only) is
// refused, and so is one with more than one hard link, whose other names
// would keep the old bytes. The bytes go to "<target>.scrivlane-tmp" beside
// the target, made new (os_fopen_new, after deleting a leftover) with the
// target's permission bits, owner and group, flushed to the disk and renamed
// over the target (os_replace_file, once: a target that another program
// holds open fails it).
// 1 on success; on 0 the target is unchanged and the temporary this call
// made is gone (a crash may still leave one; the next replacement deletes
// it first). `why`, when given, says what failed.
// Takes no lock: a caller that first re-reads the document uses doc_commit.
// Each of these steps goes through store_steps (store/file_steps.h).
[[nodiscard]] int write_atomic(const char* path, const char* bytes, std::uint64_t len,
                               file_failure* why = nullptr);

// Writes the version text of the bytes and its NUL into `text`.
void doc_version(const char* bytes, std::uint64_t len, char text[version_text_size]);
// The fingerprint loop itself, from any start value; doc_version runs it from
// doc_start_value.
std::uint64_t fnv1a_64(std::uint64_t start, const char* bytes, std::uint64_t len);

// The version of bytes that stay unchanged until it is finished, computed on
// a second thread while the caller does other work. Documents under
// doc_version_thread_min take no thread: the fingerprint is done at start.
// Finished (joined) when it goes out of scope, so the bytes must outlive it;
// never moved.
inline constexpr std::uint64_t doc_version_thread_min = 64 * 1024;
struct doc_fingerprint {
    const char* bytes = nullptr;
    std::uint64_t len = 0;
    std::uint64_t hash = 0;
    // Where the loop starts: doc_version_start_after begins past bytes whose
    // state another fingerprint gave.
    std::uint64_t from = 0;
    std::uint64_t seed = 0;
    // The state after each doc_fingerprint_mark bytes (marks[i] after
    // (i + 1) of them), kept by a fingerprint that took a thread; none when
    // there was no memory for them.
    std::unique_ptr<std::uint64_t[]> marks;
    // While doc_load_started reads: the bytes read so far, and whether the
    // read failed (the thread then stops where it is).
    std::atomic<std::uint64_t> ready{0};
    std::atomic<int> abandoned{0};
    os_thread thread;
};
void doc_version_start(doc_fingerprint* fp, const char* bytes, std::uint64_t len);
inline constexpr std::uint64_t doc_fingerprint_mark = 1 << 20;
// doc_version_start for bytes whose first `same` are the ones that a
// finished fingerprint over at least `same` bytes went through, with its
// `marks` (may be null): the loop runs on from the last mark at or before
// `same`, so an edit near the end of a large document costs its fingerprint
// little more than the bytes after the edit.
void doc_version_start_after(doc_fingerprint* fp, const char* bytes, std::uint64_t len,
                             const std::uint64_t* marks, std::uint64_t same);
// Waits for the fingerprint and writes its version text, as doc_version would.
void doc_version_finish(doc_fingerprint* fp, char text[version_text_size]);

// Documents from this size on may be read as a view of the file in place
// of a copy (os_view_open), which takes no fresh memory.
inline constexpr std::uint64_t doc_view_min = 64 * 1024;

// False when the document is a view of its file that another program cut
// short while it was read (os_view_cut): what was read then is not what the
// file held, and whatever came of it is dropped and the file read again.
bool doc_intact(const doc_buffer& doc);

// read_whole_file plus its version; no buffer on failure (the caller says
// "error: cannot read <path>").
doc_buffer doc_load(const char* path, char version[version_text_size]);
// doc_load with its fingerprint started on `fp` (doc_version_finish gives the
// version), so that it runs beside what the caller does next. With `view`,
// a document of doc_view_min bytes or more is a view of the file where the
// platform gives one; the caller checks doc_intact before it trusts what it
// found, and reads again without `view` when it fails. Otherwise a large
// document is read in pieces, and the fingerprint follows the reading from
// the first piece on. Declare `fp` after the buffer that receives the
// result, so that it is finished before the bytes go.
// With `id`, also the state of the file it read (os_file_identity_open, taken
// before the first byte); *have_id says whether it could be had.
doc_buffer doc_load_started(const char* path, doc_fingerprint* fp, bool view = true,
                            os_file_id* id = nullptr, bool* have_id = nullptr);

// Memory for a document-sized buffer of n bytes, as read_whole_file takes it
// (few page faults for a large one); empty when memory runs out.
std::unique_ptr<char[], doc_bytes_free> doc_alloc(std::size_t n);
// Memory for n >= doc.len bytes that a new version of `doc` is built in:
// where `doc` is a view, a copy-on-write copy of it (os_view_copy), whose
// first doc.len bytes are the document's already (*filled), so that only
// the pages written from the first edit on take fresh memory; else
// doc_alloc. A copy is checked with doc_intact as the view is.
std::unique_ptr<char[], doc_bytes_free> doc_alloc_from(const doc_buffer& doc, std::size_t n,
                                                       bool* filled);
bool doc_intact(const std::unique_ptr<char[], doc_bytes_free>& bytes);

// <session folder>/<version>.html, or the empty text when `version` is not
// exactly 16 characters of 0-9 and a-f, or there is no session folder. No
// other text ever names a file.
std::string snapshot_path(const char* version);

// The bound of the session folder: its snapshots together hold at most this
// many bytes and are at most this many files. A new snapshot that would pass
// either makes room first (save_snapshot).
inline constexpr std::uint64_t snapshot_store_max_bytes = 256ull << 20;
inline constexpr std::size_t snapshot_store_max_count = 1000;

// Stores the bytes as the snapshot of `version`, private to the user (POSIX
// mode 0600): written to "<version>.<process id>.tmp.html" beside it and
// renamed into place, so a reader sees the whole snapshot or none. A snapshot
// of that version that already has `len` bytes is kept as it is, with its
// last-write time set to now, since its version was seen again. Before a new
// one is written, the oldest snapshots (by last-write time) are deleted
// until it fits in the bound with the rest (snapshots_to_drop); never
// `version`'s own nor `keep`'s (a snapshot the caller reads), and a snapshot
// larger than the bound is stored alone. Every failure is silent.
void save_snapshot(const char* version, const char* bytes, std::uint64_t len,
                   const char* keep = nullptr);

// A snapshot in the session folder, as the bound sees it.
struct snapshot_file {
    std::uint64_t size = 0;
    std::int64_t write_time = 0;   // os_dir_entry's
    bool kept = false;             // counts, but is never dropped
};
// Which of `files` (indexes into it, oldest first: by write_time, then by
// index) go so that they and a new snapshot of `incoming` bytes stay within
// snapshot_store_max_bytes and snapshot_store_max_count. All but the kept
// ones go when the new one alone passes the bound.
std::vector<std::size_t> snapshots_to_drop(const std::vector<snapshot_file>& files,
                                           std::uint64_t incoming);

// Deletes every "*.html" entry of the session folder: the snapshots and any
// temporary a crash left behind (folders among them fail and stay, silently).
// Returns how many were deleted; 0 when there is no session folder.
int clear_snapshots();

// ---- The session's documents (session_documents.cpp) ----------------------

// The documents the agent worked on in this session, kept for the person's
// app. At most this many, the oldest dropped first.
inline constexpr std::size_t session_documents_max = 50;
// Notes the document (its whole path, links followed) as the newest.
// Every failure is silent.
void session_note_document(const char* path);
// Whole paths, newest first; empty when none.
std::vector<std::string> session_documents();
// Forgets them (stop-session).
void session_documents_clear();

// The one changed stretch between the snapshot of a version ("was") and the
// current bytes ("now"): the stretch between their longest common prefix and
// the longest common suffix that does not overlap it. The stretches are kept
// raw, at most change_bytes_kept bytes each, beside their whole lengths.
inline constexpr std::uint64_t change_bytes_kept = 4096;
// How much of each stretch the command line shows (show_change).
inline constexpr std::uint64_t change_shown_max = 300;
struct change_report {
    bool has_snapshot = false;   // false: no readable snapshot of that version
    std::uint64_t offset = 0;    // where the stretch begins, in both
    std::uint64_t was_len = 0;   // the whole stretch in the snapshot
    std::uint64_t now_len = 0;   // the whole stretch in the current bytes
    std::string was;             // its first min(was_len, change_bytes_kept) bytes
    std::string now;
};

// The change since `version`. Without a readable snapshot whose bytes have
// `version` (one cut short is no snapshot; a text that is no version names
// none) has_snapshot is false and nothing else is set.

// The snapshot of `version` when it is readable and its bytes have that
// version (one cut short is no snapshot), else no buffer.
doc_buffer load_snapshot(const char* version);
// The change from the bytes `was` (a loaded snapshot, or no buffer: then
// has_snapshot is false) to the current bytes.
change_report change_between(const doc_buffer& was, const char* bytes, std::uint64_t len);
// (change_since: the two in one.)
inline change_report change_since(const char* version, const char* bytes, std::uint64_t len) {
    return change_between(load_snapshot(version), bytes, len);
}

// Appends the report as the command line shows it: three lines, "change at
// offset <n>", "  was: " and "  now: " with each stretch escaped and cut
// after change_shown_max bytes; or, without a snapshot, the one line "(no snapshot of
// version <version>, so the change cannot be shown)".
void show_change(std::string* out, const char* version, const change_report& change);

// ---- Serialising replacements of one document -----------------------------
//
// Two tool processes replacing the same document share its temporary file,
// and each one's re-read and rename must not interleave with the other's. A
// replacement therefore holds an exclusive lock on "<real target>.scrivlane-lock"
// from before its second read until after its rename. The later process then
// re-reads the earlier one's result and is refused as changed while editing.
// Readers take no lock: the rename alone keeps what they see whole.

// How long a replacement waits for another one of the same document.
inline constexpr int doc_lock_wait_ms = 10000;

// How long a replacement keeps trying while another program holds the
// document open so that it cannot be renamed over (Windows), and how long
// it waits between tries; each try first reads the document again.
inline constexpr std::uint32_t doc_busy_wait_ms = 1000;
inline constexpr int doc_busy_retry_ms = 50;

// The lock guarding replacements of the document at `path` (held() is false
// when it could not be had within doc_lock_wait_ms, or its file can be
// neither made nor opened; see os_lock). Released when dropped; its file is
// removed only when this process made it or could write it.
[[nodiscard]] os_lock doc_lock_acquire(const char* path);

enum class commit_status {
    written,        // the document now holds the new bytes
    lock_failed,    // another replacement held the document too long, or the
                    // lock file could not be made; nothing was read or written
    reread_failed,  // the second read failed; nothing was written
    changed,        // the document is no longer `loaded_version`; `current`
                    // and `version` tell what it is now; nothing was written
    write_failed,   // write_atomic failed; the document is unchanged, and
                    // no temporary of this call's remains
};

struct commit_result {
    commit_status status = commit_status::lock_failed;
    doc_buffer current;                       // the second read, when changed
    // The second read's version, when changed; the new bytes' version, when
    // written (computed beside the flush; the file is not read again).
    char version[version_text_size] = {};
    // Why, when the lock, the second read or the write failed.
    file_failure failure;
};

// The end of a replacement, under the document's lock: read the file again,
// compare its version with `loaded_version` (the version the new bytes were
// built from), and only when they are equal write_atomic the new bytes. The
// lock is released before this returns.
//
// Between the second read and the rename lie only the fingerprint and the
// writing of the temporary file, which run side by side: the temporary is
// flushed only once the second read's version matched. Just before the
// rename the document's state (os_file_id, taken when it was read) is
// compared once more, and a document that another program wrote meanwhile
// is refused as `changed`, with a fresh read in `current`, and not written.
// While another program holds the document so that the rename fails
// (Windows), the rename is tried again every doc_busy_retry_ms for
// doc_busy_wait_ms, each time after the second read and the version
// comparison again: a document that changed meanwhile is refused as
// `changed`; one still held at the end is `write_failed`.
//
// The new bytes' fingerprint starts as soon as doc_commit does. The second
// read of a document of doc_view_min bytes or more is a view of the file
// where the platform gives one; one that another program cut short while
// it was read counts as changed, and `current` is then read into memory.
//
// `spare`, when given, is a buffer the caller no longer needs (the loaded
// document, whose bytes the new ones were built from): a second read that is
// no view goes into it when it is large enough, sparing a fresh allocation
// of the same size. Its bytes are gone afterwards either way.
//
// With `store_snapshot`, the new bytes are stored as the snapshot of their
// version (save_snapshot) beside the flush and the rename, once the second
// read matched; it is there when doc_commit returns `written` (and may be
// there after a later failure, holding the bytes of its version all the
// same).
//
// With `basis`, the caller took the document's lock (doc_lock_acquire) before
// it read the document, and holds it: the read was the one under the lock,
// and its version was found to be `loaded_version`. No lock is taken and no
// second read made then; the state check before the rename covers the time
// since that read, and the new bytes' fingerprint runs on from the read's.
struct commit_ahead;
struct commit_basis {
    os_file_id seen;          // the read's, when have_id
    bool have_id = false;
    commit_ahead* ahead = nullptr;  // begun on the read's bytes, or null
    const std::uint64_t* marks = nullptr;  // the read's fingerprint's (may be null)
    std::uint64_t same = 0;   // the new bytes begin with this many of the read's
};
commit_result doc_commit(const char* path, const char* loaded_version, const char* bytes,
                         std::uint64_t len, doc_buffer* spare = nullptr,
                         bool store_snapshot = false, const commit_basis* basis = nullptr);

// A replacement's temporary begun before its new bytes are known: a copy of
// the document as read under the lock, written on a thread of its own while
// the caller judges, so that doc_commit (with it in its basis) cuts it at
// the first edit and writes only what follows. From doc_ahead_min bytes on,
// where the copy takes less time than the judging it runs beside. Dropped
// (joined, closed, deleted) when it goes out of scope unless doc_commit took
// it; the bytes must outlive it. Never moved: its thread holds its address.
inline constexpr std::uint64_t doc_ahead_min = 1 << 20;
struct commit_ahead {
    std::FILE* f = nullptr;
    std::string tmp;
    const char* bytes = nullptr;
    std::uint64_t len = 0;
    bool copied = false;
    os_thread thread;
    commit_ahead() = default;
    commit_ahead(const commit_ahead&) = delete;
    commit_ahead& operator=(const commit_ahead&) = delete;
    ~commit_ahead();
};
// Nothing is begun when the target is not to be written so (read-only,
// other links) or the temporary cannot be made: doc_commit then tries to
// make its own and says why it cannot.
void doc_commit_ahead(commit_ahead* a, const char* path, const char* bytes, std::uint64_t len);
// Once the judging says that the document is to be written (its version is
// still to be compared), the copy is flushed on the thread, beside the
// rest: the commit's own flush then has only what follows the first edit.
// A copy flushed for a replace that is refused after all costs a write to
// the disk of the document's size, and nothing else.
void doc_commit_ahead_flush(commit_ahead* a);
void doc_commit_ahead_drop(commit_ahead* a);

// ---- Test hook ---------------------------------------------------------------

// The moments of doc_commit at which a test build calls its hook.
enum class commit_stage {
    before_reread,  // the lock is held; the second read comes next
    after_reread,   // the second read is made (a view may still be read)
    before_rename,  // the temporary is written; the state check comes next
};

#ifdef SCRIVLANE_TEST_HOOKS
// Only in test builds (the product never defines SCRIVLANE_TEST_HOOKS):
// called, when set, at each stage with the document's path, so that tests can
// change the document at exactly that moment.
extern void (*store_test_commit_hook)(const char* path, commit_stage stage);
#endif
