// Layout: whole-file reading and writing; atomic replacement; versions;
// snapshots and the change report; the replacement lock.
#include "store/store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/base.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/process.h"

#include "store/file_steps.h"

// ---- The file steps ------------------------------------------------------------

static int close_file(std::FILE* f) { return std::fclose(f) == 0; }

const store_file_steps store_platform_steps = {
    os_delete_file, os_fopen_new, os_fwrite, os_file_cut, os_sync_file, close_file, os_replace_file,
};
store_file_steps store_steps = store_platform_steps;

#ifdef SCRIVLANE_TEST_HOOKS
void (*store_test_commit_hook)(const char* path, commit_stage stage) = nullptr;
static void commit_hook(const char* path, commit_stage stage) {
    if (store_test_commit_hook) store_test_commit_hook(path, stage);
}
#else
static void commit_hook(const char*, commit_stage) {}
#endif

// ---- Whole files -------------------------------------------------------------

// A large document's bytes come from os_pages_alloc: it is read into memory
// that costs no page fault per 4 KB.
std::unique_ptr<char[], doc_bytes_free> doc_alloc(std::size_t n) {
    doc_bytes_free how;
    char* p = static_cast<char*>(os_pages_alloc(n, &how.mapped));
    if (!p) {
        how.mapped = 0;
        p = new (std::nothrow) char[n];
    }
    return std::unique_ptr<char[], doc_bytes_free>(p, how);
}

// Marks only for a fingerprint that starts at the first byte; a few words
// per MiB.
static void make_marks(doc_fingerprint* fp) {
    if (fp->from == 0 && fp->len >= doc_version_thread_min)
        fp->marks.reset(new (std::nothrow) std::uint64_t[fp->len / doc_fingerprint_mark + 1]);
}

static void fingerprint_following(void* arg);
static void fingerprint_work(void* arg);

// How much of a document is read at a time while its fingerprint follows.
static constexpr std::size_t read_piece = 1 << 20;

// The bytes of a read that `fp` follows; false when the read failed, which
// ends the fingerprint's thread (joined here) short of the end. Without a
// thread the bytes are read in one go and fingerprinted after.
static bool read_followed(std::FILE* f, char* bytes, std::size_t size, doc_fingerprint* fp) {
    fp->bytes = bytes;
    fp->len = size;
    fp->from = 0;
    fp->seed = doc_start_value;
    make_marks(fp);
    fp->ready.store(0, std::memory_order_relaxed);
    fp->abandoned.store(0, std::memory_order_relaxed);
    if (!os_thread_try_start(&fp->thread, fingerprint_following, fp)) {
        if (std::fread(bytes, 1, size, f) != size) return false;
        fingerprint_work(fp);
        return true;
    }
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(read_piece, size - done);
        if (std::fread(bytes + done, 1, n, f) != n) {
            fp->abandoned.store(1, std::memory_order_release);
            os_thread_join(&fp->thread);
            return false;
        }
        done += n;
        fp->ready.store(done, std::memory_order_release);
    }
    return true;
}

// read_whole_file, and when `id` is given, the state of the file it read,
// taken before the first byte so that any later change shows in it. A
// `spare` buffer of at least the file's size takes the bytes in place of a
// new allocation (it is moved into the result); otherwise it is left alone.
// With `fp`, a document of doc_version_thread_min bytes or more is
// fingerprinted while it is read (read_followed); a smaller one is left to
// the caller.
// With `view`, a document of doc_view_min bytes or more is a view of the
// file where the platform gives one (and the spare is left alone); its
// fingerprint, with `fp`, starts at once over the whole.
static doc_buffer read_file(const char* path, os_file_id* id, bool* have_id,
                            doc_buffer* spare, doc_fingerprint* fp = nullptr,
                            bool view = false) {
    doc_buffer doc;
    os_file f(os_fopen_read(path, doc_busy_wait_ms));
    if (!f) return doc;
    if (id) *have_id = os_file_identity_open(f.f, id) != 0;
    if (std::fseek(f.f, 0, SEEK_END) != 0) return doc;
    // Where long is 32 bits (Windows) ftell itself fails at 2^31; where it is
    // wider the same limit is kept by hand, so a document readable on one
    // platform is readable on all.
    long end = std::ftell(f.f);
    if (end < 0 || static_cast<std::uint64_t>(end) > doc_max_len) return doc;
    if (std::fseek(f.f, 0, SEEK_SET) != 0) return doc;
    std::size_t size = static_cast<std::size_t>(end);
    // doc_load_started fingerprints only the documents that took no thread.
    static_assert(doc_view_min >= doc_version_thread_min);
    if (view && size >= doc_view_min) {
        doc_bytes_free how;
        const char* v = os_view_open(f.f, size, &how.mapped, &how.view);
        if (v) {
            // Never written: the deleter gives it back as a view.
            doc.bytes = std::unique_ptr<char[], doc_bytes_free>(const_cast<char*>(v), how);
            doc.len = size;
            if (fp) doc_version_start(fp, v, size);
            return doc;
        }
    }
    std::unique_ptr<char[], doc_bytes_free> bytes;
    // A view is read-only: never a spare.
    if (spare && spare->bytes && spare->len >= size && spare->bytes.get_deleter().view < 0)
        bytes = std::move(spare->bytes);
    else bytes = doc_alloc(size + 1);
    if (!bytes) return doc;
    if (fp && size >= doc_version_thread_min) {
        if (!read_followed(f.f, bytes.get(), size, fp)) return doc;
    } else if (std::fread(bytes.get(), 1, size, f.f) != size) {
        return doc;
    }
    // An empty size says nothing yet: only a read attempt tells an empty
    // file from one that the size does not describe.
    if (size == 0 && (std::fgetc(f.f) != EOF || std::ferror(f.f))) return doc;
    bytes[size] = '\0';
    doc.bytes = std::move(bytes);
    doc.len = size;
    return doc;
}

doc_buffer read_whole_file(const char* path) {
    return read_file(path, nullptr, nullptr, nullptr);
}

int write_whole_file(const char* path, const char* bytes, std::uint64_t len) {
    os_file f(os_fopen(path, "wb"));
    if (!f) return 0;
    return write_all_and_close(&f, bytes, len);
}

enum class atomic_result { written, failed, changed, busy };

// The new bytes' fingerprint finished and their snapshot stored, on a thread
// of its own beside the flush and the rename once the document is known to
// be at the loaded version; joined before doc_commit returns.
struct snapshot_job {
    doc_fingerprint* fresh = nullptr;
    const char* bytes = nullptr;
    std::uint64_t len = 0;
    char version[version_text_size] = {};
    os_thread thread;
};

static void snapshot_work(void* arg) {
    snapshot_job* j = static_cast<snapshot_job*>(arg);
    doc_version_finish(j->fresh, j->version);
    save_snapshot(j->version, j->bytes, j->len);
}

// What a replacement under doc_commit runs beside the writing: the second
// read's fingerprint (`reread` over `again`, started by the caller; none when
// the caller read the document under the lock: the temporary is flushed only
// when its version is `expect` and the read was whole), and, when `snapshot`
// is given, the new bytes' fingerprint and snapshot.
struct commit_overlap {
    doc_fingerprint* reread;
    const doc_buffer* again;
    const char* expect;
    snapshot_job* snapshot;
};

static bool reread_matches(const commit_overlap* o) {
    if (!o->reread) return true;
    char got[version_text_size];
    doc_version_finish(o->reread, got);
    return std::strcmp(got, o->expect) == 0 && doc_intact(*o->again);
}

// The temporary "<target>.scrivlane-tmp" made new, empty. Null, with `why`
// set, for a read-only target, one with other hard links, and when it
// cannot be made.
static std::FILE* open_temp(const std::string& target, std::string* tmp, file_failure* why) {
    // The rename would replace it all the same; its owner said otherwise.
    if (os_is_read_only(target.c_str())) {
        *why = {0, target};
        return nullptr;
    }
    // The rename gives the document a new file: its other names would keep
    // the old bytes, unseen by whoever reads the document through them.
    const std::uint32_t links = os_file_links(target.c_str());
    if (links > 1) {
        char reason[32];
        std::snprintf(reason, sizeof reason, "has %u links", static_cast<unsigned>(links));
        *why = {0, target, reason};
        return nullptr;
    }
    *tmp = target + ".scrivlane-tmp";
    // A leftover goes first; then the temporary is made new, so that whatever
    // appears under the name in between (a link someone planted, or a name
    // that could not be deleted) makes the write fail instead of being
    // written through. It gets the target's permission bits before any byte.
    const store_file_steps& step = store_steps;
    os_clear_last_error();
    (void)step.remove(tmp->c_str());
    // A leftover that could not be deleted (a folder took the name) is the
    // reason the creation then fails, not the name being taken; no leftover
    // at all (the usual case) is no reason.
    int removing = os_last_error();
    os_file_id leftover;
    if (removing && !os_file_identity(tmp->c_str(), &leftover)) removing = 0;
    os_clear_last_error();
    std::FILE* f = step.create(tmp->c_str(), target.c_str());
    if (!f) *why = {removing ? removing : os_last_error(), *tmp};
    return f;
}

static void ahead_copy(void* arg) {
    commit_ahead* a = static_cast<commit_ahead*>(arg);
    const std::size_t n = static_cast<std::size_t>(a->len);
    a->copied = store_steps.write(a->bytes, n, a->f) == n;
}

void doc_commit_ahead(commit_ahead* a, const char* path, const char* bytes, std::uint64_t len) {
    file_failure unused;
    a->f = open_temp(os_real_path(path), &a->tmp, &unused);
    if (!a->f) return;
    a->bytes = bytes;
    a->len = len;
    if (!os_thread_try_start(&a->thread, ahead_copy, a)) ahead_copy(a);
}

static void ahead_flush(void* arg) {
    commit_ahead* a = static_cast<commit_ahead*>(arg);
    a->copied = store_steps.sync(a->f) != 0;
}

void doc_commit_ahead_flush(commit_ahead* a) {
    os_thread_join(&a->thread);
    // Without a thread the commit's own flush takes it all, as before.
    if (a->f && a->copied) (void)os_thread_try_start(&a->thread, ahead_flush, a);
}

void doc_commit_ahead_drop(commit_ahead* a) {
    os_thread_join(&a->thread);
    if (!a->f) return;
    (void)store_steps.close(a->f);
    (void)store_steps.remove(a->tmp.c_str());
    a->f = nullptr;
}

commit_ahead::~commit_ahead() { doc_commit_ahead_drop(this); }

// The temporary begun ahead, holding the first `same` bytes of the new ones
// and positioned after them; null when there is none or it failed (it is
// then gone, and the caller makes one anew).
static std::FILE* take_ahead(commit_ahead* a, std::uint64_t same, std::string* tmp) {
    if (!a) return nullptr;
    os_thread_join(&a->thread);
    if (!a->f || !a->copied || same > a->len || !store_steps.cut(a->f, same)) {
        doc_commit_ahead_drop(a);
        return nullptr;
    }
    std::FILE* f = a->f;
    a->f = nullptr;
    *tmp = std::move(a->tmp);
    return f;
}

// The first half of write_atomic: the bytes in "<target>.scrivlane-tmp",
// flushed. False, with `why` set, for a read-only target, one with other
// hard links, and on any failure; a temporary made here is then deleted
// again, so that a full disk does not stay full of it.
// With `o`, also false when the second read's version is not `expect`,
// found before the flush and the temporary deleted; the caller tells that
// case by the version.
// With `ahead`, its temporary, which holds the first `same` of the bytes
// already, is written on when it can be, else a new one made.
static bool write_temp(const std::string& target, const char* bytes, std::uint64_t len,
                       std::string* tmp, const commit_overlap* o, file_failure* why,
                       commit_ahead* ahead = nullptr, std::uint64_t same = 0) {
    const store_file_steps& step = store_steps;
    std::uint64_t from = 0;
    std::FILE* f = same <= len ? take_ahead(ahead, same, tmp) : nullptr;
    if (f) from = same;
    else f = open_temp(target, tmp, why);
    if (!f) return false;
    std::size_t n = static_cast<std::size_t>(len - from);
    os_clear_last_error();
    bool ok = n == 0 || step.write(bytes + from, n, f) == n;
    if (ok && o) {
        // A document that changed before the second read needs no flush.
        if (!reread_matches(o)) {
            (void)step.close(f);
            (void)step.remove(tmp->c_str());
            return false;
        }
        if (o->snapshot) {
            o->snapshot->bytes = bytes;
            o->snapshot->len = len;
            // Without a thread it is stored after the rename, by the caller.
            if (!os_thread_try_start(&o->snapshot->thread, snapshot_work, o->snapshot))
                o->snapshot->bytes = nullptr;
        }
    }
    ok = ok && step.sync(f);
    if (!ok) *why = {os_last_error(), *tmp};
    if (!step.close(f) && ok) {
        *why = {os_last_error(), *tmp};
        ok = false;
    }
    if (!ok) (void)step.remove(tmp->c_str());
    return ok;
}

// The second half: one rename of the temporary over the target; when `seen`
// is given, only while the target is still in that state (else `changed`).
// The temporary is deleted on every outcome but `written` and `busy` (another
// program holds the target: the caller may try again).
static atomic_result rename_temp(const char* path, const std::string& target,
                                 const std::string& tmp, const os_file_id* seen,
                                 file_failure* why) {
    const store_file_steps& step = store_steps;
    if (seen) {
        // The last cheap look before the rename: another program (the
        // browser app saving) may have written since the second read.
        commit_hook(path, commit_stage::before_rename);
        os_file_id now;
        if (!os_file_identity(target.c_str(), &now) || !(now == *seen)) {
            (void)step.remove(tmp.c_str());
            return atomic_result::changed;
        }
    }
    bool busy = false;
    os_clear_last_error();
    if (step.replace(tmp.c_str(), target.c_str(), &busy)) return atomic_result::written;
    *why = {os_last_error(), target};
    if (busy) return atomic_result::busy;
    (void)step.remove(tmp.c_str());
    return atomic_result::failed;
}

int write_atomic(const char* path, const char* bytes, std::uint64_t len, file_failure* why) {
    file_failure unused;
    if (!why) why = &unused;
    std::string target = os_real_path(path);
    std::string tmp;
    if (!write_temp(target, bytes, len, &tmp, nullptr, why)) return 0;
    atomic_result r = rename_temp(path, target, tmp, nullptr, why);
    if (r == atomic_result::busy) (void)store_steps.remove(tmp.c_str());
    return r == atomic_result::written;
}

// ---- Versions ----------------------------------------------------------------

std::uint64_t fnv1a_64(std::uint64_t start, const char* bytes, std::uint64_t len) {
    std::uint64_t h = start;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    for (std::uint64_t i = 0; i < len; i++) {
        h ^= p[i];
        h *= fnv_prime_64;
    }
    return h;
}

static void version_text(std::uint64_t hash, char text[version_text_size]) {
    std::snprintf(text, version_text_size, "%016llx", static_cast<unsigned long long>(hash));
}

void doc_version(const char* bytes, std::uint64_t len, char text[version_text_size]) {
    version_text(fnv1a_64(doc_start_value, bytes, len), text);
}

// The loop over bytes [from, to) from state h, noting the state at each
// mark passed when there are marks.
static std::uint64_t fingerprint_marked(doc_fingerprint* fp, std::uint64_t h, std::uint64_t from,
                                        std::uint64_t to) {
    if (!fp->marks) return fnv1a_64(h, fp->bytes + from, to - from);
    while (from < to) {
        const std::uint64_t mark = (from / doc_fingerprint_mark + 1) * doc_fingerprint_mark;
        const std::uint64_t end = std::min(mark, to);
        h = fnv1a_64(h, fp->bytes + from, end - from);
        if (end == mark) fp->marks[mark / doc_fingerprint_mark - 1] = h;
        from = end;
    }
    return h;
}

static void fingerprint_work(void* arg) {
    doc_fingerprint* fp = static_cast<doc_fingerprint*>(arg);
    fp->hash = fingerprint_marked(fp, fp->seed, fp->from, fp->len);
}

static void fingerprint_begin(doc_fingerprint* fp) {
    make_marks(fp);
    // Making and joining a thread costs tens of microseconds, about what the
    // fingerprint of a document under the threshold takes.
    if (fp->len - fp->from < doc_version_thread_min) fingerprint_work(fp);
    else os_thread_start(&fp->thread, fingerprint_work, fp);
}

void doc_version_start(doc_fingerprint* fp, const char* bytes, std::uint64_t len) {
    fp->bytes = bytes;
    fp->len = len;
    fp->from = 0;
    fp->seed = doc_start_value;
    fingerprint_begin(fp);
}

void doc_version_start_after(doc_fingerprint* fp, const char* bytes, std::uint64_t len,
                             const std::uint64_t* marks, std::uint64_t same) {
    fp->bytes = bytes;
    fp->len = len;
    fp->from = 0;
    fp->seed = doc_start_value;
    const std::uint64_t k = std::min(same, len) / doc_fingerprint_mark;
    if (marks && k > 0) {
        fp->from = k * doc_fingerprint_mark;
        fp->seed = marks[k - 1];
    }
    fingerprint_begin(fp);
}

void doc_version_finish(doc_fingerprint* fp, char text[version_text_size]) {
    os_thread_join(&fp->thread);
    version_text(fp->hash, text);
}

// The fingerprint thread of read_followed: it hashes what has been read,
// and waits for more only when it has caught up with the reading. From the
// page cache a piece comes in well under the time its hashing takes; a
// slow disk makes the wait long, and then it sleeps instead of spinning.
static void fingerprint_following(void* arg) {
    doc_fingerprint* fp = static_cast<doc_fingerprint*>(arg);
    std::uint64_t h = doc_start_value, done = 0;
    int idle = 0;
    while (done < fp->len) {
        const std::uint64_t ready = fp->ready.load(std::memory_order_acquire);
        if (ready > done) {
            h = fingerprint_marked(fp, h, done, ready);
            done = ready;
            idle = 0;
        } else if (fp->abandoned.load(std::memory_order_acquire)) {
            return;
        } else if (++idle < 1000) {
            os_thread_yield();
        } else {
            os_sleep_ms(1);
        }
    }
    fp->hash = h;
}

doc_buffer doc_load_started(const char* path, doc_fingerprint* fp, bool view, os_file_id* id,
                            bool* have_id) {
    bool unused = false;
    doc_buffer doc = read_file(path, id, have_id ? have_id : &unused, nullptr, fp, view);
    // A small document, read in one go, is fingerprinted now.
    if (doc && doc.len < doc_version_thread_min) doc_version_start(fp, doc.bytes.get(), doc.len);
    return doc;
}

bool doc_intact(const std::unique_ptr<char[], doc_bytes_free>& bytes) {
    const int view = bytes.get_deleter().view;
    return view < 0 || !os_view_cut(view);
}

bool doc_intact(const doc_buffer& doc) { return doc_intact(doc.bytes); }

std::unique_ptr<char[], doc_bytes_free> doc_alloc_from(const doc_buffer& doc, std::size_t n,
                                                       bool* filled) {
    *filled = false;
    const int view = doc.bytes.get_deleter().view;
    if (view >= 0 && n >= doc.len) {
        doc_bytes_free how;
        char* p = os_view_copy(view, static_cast<std::size_t>(doc.len), n, &how.mapped, &how.view);
        if (p) {
            *filled = true;
            return std::unique_ptr<char[], doc_bytes_free>(p, how);
        }
    }
    return doc_alloc(n);
}

doc_buffer doc_load(const char* path, char version[version_text_size]) {
    doc_buffer doc = read_whole_file(path);
    if (!doc) return doc;
    doc_version(doc.bytes.get(), doc.len, version);
    return doc;
}

// ---- Snapshots and the change report -----------------------------------------

// 16 characters of 0-9 and a-f at `v`.
static bool is_version_digits(const char* v) {
    for (int i = 0; i < 16; i++) {
        char c = v[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

static bool is_version_text(const char* v) { return is_version_digits(v) && v[16] == '\0'; }

// "<version>.html": a snapshot's name, and no temporary's.
static bool is_snapshot_name(const std::string& name) {
    return name.size() == 21 && is_version_digits(name.c_str()) &&
           name.compare(16, 5, ".html") == 0;
}

// "<version>.<process id>.tmp.html": a snapshot being written, or one that a
// process killed while writing it left behind. The process id is the
// writer's, so no later process takes it over.
static bool is_snapshot_temp_name(const std::string& name) {
    const std::size_t tail = 9;  // ".tmp.html"
    if (name.size() < 16 + 2 + tail || !is_version_digits(name.c_str()) || name[16] != '.' ||
        name.compare(name.size() - tail, tail, ".tmp.html") != 0)
        return false;
    for (std::size_t i = 17; i < name.size() - tail; i++)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// A snapshot is written in well under this; a temporary older than it is a
// dead writer's, and would otherwise stay outside the bound until
// stop-session.
constexpr std::int64_t snapshot_temp_stale_ms = 60 * 1000;

std::string snapshot_path(const char* version) {
    if (!is_version_text(version)) return std::string();
    std::string dir = data_dir("session");
    if (dir.empty()) return dir;
    dir += os_path_separator();
    dir += version;
    dir += ".html";
    return dir;
}

std::vector<std::size_t> snapshots_to_drop(const std::vector<snapshot_file>& files,
                                           std::uint64_t incoming) {
    std::uint64_t bytes = incoming;
    std::size_t count = 1;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < files.size(); i++) {
        bytes += files[i].size;
        count++;
        if (!files[i].kept) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return files[a].write_time < files[b].write_time;
    });
    std::vector<std::size_t> drop;
    for (std::size_t i : order) {
        if (bytes <= snapshot_store_max_bytes && count <= snapshot_store_max_count) break;
        drop.push_back(i);
        bytes -= files[i].size;
        count--;
    }
    return drop;
}

// Room in the session folder for a new snapshot of `version` with `incoming`
// bytes (snapshots_to_drop), keeping `keep`'s. A snapshot that another
// process deletes or stores meanwhile only makes the count a little off:
// the next new snapshot counts again.
static void make_room(const std::string& folder, const char* version, const char* keep,
                      std::uint64_t incoming) {
    std::vector<os_dir_entry> entries = os_list_entries(folder.c_str(), ".html");
    std::vector<snapshot_file> files;
    std::vector<const std::string*> names;
    const std::int64_t now = os_unix_ms();
    for (const os_dir_entry& e : entries) {
        if (!e.is_folder && is_snapshot_temp_name(e.name) &&
            now - os_write_time_unix_ms(e.write_time) > snapshot_temp_stale_ms) {
            std::string path = folder;
            path += os_path_separator();
            path += e.name;
            (void)os_delete_file(path.c_str());
            continue;
        }
        if (e.is_folder || !is_snapshot_name(e.name)) continue;
        // The one that the new snapshot replaces (cut short) is no extra one.
        if (e.name.compare(0, 16, version) == 0) continue;
        snapshot_file f;
        f.size = e.size;
        f.write_time = e.write_time;
        f.kept = keep && std::strlen(keep) == 16 && e.name.compare(0, 16, keep) == 0;
        files.push_back(f);
        names.push_back(&e.name);
    }
    for (std::size_t i : snapshots_to_drop(files, incoming)) {
        std::string path = folder;
        path += os_path_separator();
        path += *names[i];
        (void)os_delete_file(path.c_str());
    }
}

void save_snapshot(const char* version, const char* bytes, std::uint64_t len, const char* keep) {
    std::string path = snapshot_path(version);
    if (path.empty()) return;
    // Same version, same length: the same bytes, already there. Rewriting
    // them would cost a large document's whole size on every read; the time
    // says that the version was seen again, so it goes last.
    if (os_file_size(path.c_str()) == static_cast<std::int64_t>(len)) {
        (void)os_touch_file(path.c_str());
        return;
    }
    // Room first, so that the new one can be written on a disk the old ones
    // filled.
    make_room(path.substr(0, path.size() - 22), version, keep, len);
    // Written aside and renamed into place, so that a reader of the snapshot
    // (a refused replace in another process) never sees half of it. The name
    // is this process's own; a crash's leftover still ends in ".html", so
    // stop-session clears it with the snapshots. No flush: a snapshot lost in
    // a crash only costs a later refusal its change report.
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%lu.tmp.html", os_process_id());
    std::string tmp = path.substr(0, path.size() - 5) + suffix;
    (void)os_delete_file(tmp.c_str());
    os_file f(os_fopen_new(tmp.c_str(), nullptr));
    if (!f) return;
    if (!write_all_and_close(&f, bytes, len) || !os_rename_file(tmp.c_str(), path.c_str())) (void)os_delete_file(tmp.c_str());
}

int clear_snapshots() {
    std::string folder = data_dir("session");
    if (folder.empty()) return 0;
    int deleted = 0;
    for (const std::string& name : os_list_dir(folder.c_str(), ".html")) {
        std::string path = folder;
        path += os_path_separator();
        path += name;
        deleted += os_delete_file(path.c_str());
    }
    return deleted;
}

// The first change_bytes_kept of a stretch.
static std::string kept(const char* bytes, std::uint64_t len) {
    return std::string(bytes, static_cast<std::size_t>(std::min(len, change_bytes_kept)));
}

doc_buffer load_snapshot(const char* version) {
    std::string path = snapshot_path(version);
    if (path.empty()) return {};
    doc_buffer was = read_whole_file(path.c_str());
    // A snapshot cut short (a full disk, a crash) would report a change that
    // never happened; only the bytes of that version count.
    if (was) {
        char got[version_text_size];
        doc_version(was.bytes.get(), was.len, got);
        if (std::strcmp(got, version) != 0) return {};
    }
    return was;
}

change_report change_between(const doc_buffer& was, const char* bytes, std::uint64_t len) {
    change_report r;
    if (!was) return r;
    const char* a = was.bytes.get();
    std::uint64_t p = 0;
    while (p < was.len && p < len && a[p] == bytes[p]) p++;
    std::uint64_t s = 0;
    while (s < was.len - p && s < len - p && a[was.len - 1 - s] == bytes[len - 1 - s]) s++;
    r.has_snapshot = true;
    r.offset = p;
    r.was_len = was.len - s - p;
    r.now_len = len - s - p;
    r.was = kept(a + p, r.was_len);
    r.now = kept(bytes + p, r.now_len);
    return r;
}

void show_change(std::string* out, const char* version, const change_report& change) {
    if (!change.has_snapshot) {
        append_format(out, "(no snapshot of version %s, so the change cannot be shown)\n", version);
        return;
    }
    // More bytes are kept than shown, so the cut and its "..." come out as
    // from the whole stretch.
    static_assert(change_bytes_kept > change_shown_max);
    append_format(out, "change at offset %llu\n  was: ",
                  static_cast<unsigned long long>(change.offset));
    print_excerpt(out, change.was.data(), change.was.size(), change_shown_max);
    out->append("\n  now: ");
    print_excerpt(out, change.now.data(), change.now.size(), change_shown_max);
    out->append("\n");
}

// ---- The replacement lock ------------------------------------------------------

os_lock doc_lock_acquire(const char* path) {
    // Named after the real target, so a document reached through a link and
    // by its own name is one document.
    std::string lock_path = os_real_path(path) + ".scrivlane-lock";
    return os_lock_acquire(lock_path.c_str(), doc_lock_wait_ms);
}

// The end of a commit that found the document changed: `now`, what it holds
// (its version given here unless r->version holds it already), or when it
// could not be read, why (the last error is still that read's).
static void changed_as(commit_result* r, doc_buffer now, const char* path, bool versioned = false) {
    if (now && !versioned) doc_version(now.bytes.get(), now.len, r->version);
    r->status = now ? commit_status::changed : commit_status::reread_failed;
    r->failure = now ? file_failure() : file_failure{os_last_error(), path};
    r->current = std::move(now);
}

commit_result doc_commit(const char* path, const char* loaded_version, const char* bytes,
                         std::uint64_t len, doc_buffer* spare, bool store_snapshot,
                         const commit_basis* basis) {
    commit_result r;
    // The new bytes exist already: their fingerprint runs from here on,
    // beside the lock, the second read and the writing.
    // The snapshot's thread finishes `fresh`: declared after it, so that it
    // is joined first.
    doc_fingerprint fresh;
    snapshot_job snapshot;
    if (basis) doc_version_start_after(&fresh, bytes, len, basis->marks, basis->same);
    else doc_version_start(&fresh, bytes, len);
    snapshot.fresh = &fresh;
    os_lock lock;
    os_file_id seen;
    bool have_id = false;
    doc_buffer again;
    doc_fingerprint reread;
    if (basis) {
        // Read under the caller's lock and found at the loaded version: what
        // can change it now is another program, and the state check before
        // the rename finds that.
        seen = basis->seen;
        have_id = basis->have_id;
        commit_hook(path, commit_stage::before_reread);
        commit_hook(path, commit_stage::after_reread);
    } else {
        os_clear_last_error();
        lock = doc_lock_acquire(path);
        if (!lock.held()) {
            r.status = commit_status::lock_failed;
            r.failure = {os_last_error(), os_real_path(path) + ".scrivlane-lock"};
            return r;
        }
        commit_hook(path, commit_stage::before_reread);
        // A large document is viewed in place: the spare goes unused, and no
        // fresh memory is taken for bytes that are only fingerprinted.
        os_clear_last_error();
        again = read_file(path, &seen, &have_id, spare, nullptr, true);
        if (spare) *spare = doc_buffer();
        if (!again) {
            r.status = commit_status::reread_failed;
            r.failure = {os_last_error(), path};
            return r;
        }
        commit_hook(path, commit_stage::after_reread);
        // The second read's fingerprint runs beside the writing of the
        // temporary; nothing is flushed or renamed before it matched.
        doc_version_start(&reread, again.bytes.get(), again.len);
    }
    commit_overlap o{basis ? nullptr : &reread, &again, loaded_version,
                     store_snapshot ? &snapshot : nullptr};
    std::string target = os_real_path(path);
    std::string tmp;
    bool temp_written = write_temp(target, bytes, len, &tmp, &o, &r.failure,
                                   basis ? basis->ahead : nullptr, basis ? basis->same : 0);
    if (basis && basis->ahead) doc_commit_ahead_drop(basis->ahead);
    if (basis && spare) *spare = doc_buffer();
    if (!basis) {
        // Finished already unless the writing failed before it was needed; a
        // change found by the second read is reported before any write failure.
        doc_version_finish(&reread, r.version);
        if (!doc_intact(again)) {
            // Cut short by another program while it was read: it changed, and
            // what it is now comes from a read into memory.
            if (temp_written) (void)store_steps.remove(tmp.c_str());
            os_clear_last_error();
            changed_as(&r, read_whole_file(path), path);
            return r;
        }
        if (std::strcmp(r.version, loaded_version) != 0) {
            r.status = commit_status::changed;
            r.failure = file_failure();
            r.current = std::move(again);
            return r;
        }
        again = doc_buffer();
        r.version[0] = '\0';
    }
    if (!temp_written) {
        r.status = commit_status::write_failed;
        return r;
    }
    std::uint32_t start = os_tick_ms();
    for (;;) {
        atomic_result a = rename_temp(path, target, tmp, have_id ? &seen : nullptr, &r.failure);
        if (a == atomic_result::written) {
            // Computed beside the writing: the file is not read again.
            if (snapshot.bytes) {
                os_thread_join(&snapshot.thread);
                std::memcpy(r.version, snapshot.version, version_text_size);
            } else {
                doc_version_finish(&fresh, r.version);
                if (store_snapshot) save_snapshot(r.version, bytes, len);
            }
            r.status = commit_status::written;
            return r;
        }
        if (a == atomic_result::failed) {
            r.status = commit_status::write_failed;
            return r;
        }
        if (a == atomic_result::busy) {
            if (os_tick_ms() - start >= doc_busy_wait_ms) {
                (void)store_steps.remove(tmp.c_str());
                r.status = commit_status::write_failed;
                return r;
            }
            // Another program holds the document open, and may be saving it
            // right now: the second read and its comparison again, since the
            // state check alone can miss a write of the same size whose time
            // the file system sets late.
            os_sleep_ms(doc_busy_retry_ms);
            again = read_file(path, &seen, &have_id, nullptr);
            if (again) doc_version(again.bytes.get(), again.len, r.version);
            if (again && std::strcmp(r.version, loaded_version) == 0) {
                again = doc_buffer();
                r.version[0] = '\0';
                continue;
            }
            (void)store_steps.remove(tmp.c_str());
            changed_as(&r, std::move(again), path, true);
            return r;
        }
        // Refused like any change while editing, with what the file is now.
        changed_as(&r, read_whole_file(path), path);
        return r;
    }
}
