#include "platform/pages.h"

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

// AddressSanitizer sees no bounds in a mapping: sanitized builds keep the
// heap, whose overruns it reports.
#if defined(__SANITIZE_ADDRESS__)
#define SCRIVLANE_PAGES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCRIVLANE_PAGES 0
#endif
#endif
#if !defined(SCRIVLANE_PAGES) && defined(__linux__)
#define SCRIVLANE_PAGES 1
#endif

namespace {

// An anonymous mapping of at least len bytes, aligned to a huge page and
// marked for them; `flags` are added to mmap's.
void* map_huge_aligned(std::size_t len, int flags, std::size_t* mapped) {
#if SCRIVLANE_PAGES
    constexpr std::size_t huge = os_pages_min;
    if (len < os_pages_min || len > SIZE_MAX - 2 * huge) return nullptr;
    long page = sysconf(_SC_PAGESIZE);
    std::size_t small = page > 0 ? static_cast<std::size_t>(page) : 4096;
    // Rounded up to small pages only: the tail past the last whole huge page
    // takes small ones, so the mapping holds no more memory than a heap block.
    std::size_t want = (len + small - 1) / small * small;
    // One huge page more than needed, so that an aligned start lies inside;
    // the ends beyond the stretch go back at once.
    void* raw = mmap(nullptr, want + huge, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(raw);
    std::uintptr_t start = (a + huge - 1) & ~static_cast<std::uintptr_t>(huge - 1);
    if (start > a) (void)munmap(raw, start - a);
    std::uintptr_t end = start + want;
    if (a + want + huge > end) (void)munmap(reinterpret_cast<void*>(end), a + want + huge - end);
    void* p = reinterpret_cast<void*>(start);
    // A hint: without it the memory is the same, only slower to touch the
    // first time.
    (void)madvise(p, want, MADV_HUGEPAGE);
    *mapped = want;
    return p;
#else
    (void)len;
    (void)flags;
    (void)mapped;
    return nullptr;
#endif
}

}  // namespace

void* os_pages_reserve(std::size_t len, std::size_t* mapped) {
    // Only the pages touched take memory, so none is set aside for the rest.
    return map_huge_aligned(len, MAP_NORESERVE, mapped);
}

void* os_pages_alloc(std::size_t len, std::size_t* mapped) {
    void* p = map_huge_aligned(len, 0, mapped);
#if SCRIVLANE_PAGES && defined(MADV_POPULATE_WRITE)
    // A hint too: on older kernels the pages fault in as before.
    if (p) (void)madvise(p, *mapped, MADV_POPULATE_WRITE);
#endif
    return p;
}

void os_pages_free(void* p, std::size_t mapped) {
    if (p) (void)munmap(p, mapped);
}

// ---- Views of files -------------------------------------------------------

#if SCRIVLANE_PAGES
namespace {

// The views the SIGBUS handler knows: [start, end) is the part mapped from
// the file. The handler reads these fields, so they are lock-free atomics.
// `fd` and `seen` (the file's state when the view was made) let
// os_view_cut see a change that lost no page: another program writing in
// place moves the change time.
struct view_slot {
    std::atomic<int> used{0};
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<int> cut{0};
    std::atomic<int> writable{0};  // a copy: its zeroed pages stay writable
    int fd = -1;
    struct stat seen = {};
};

bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
view_slot view_slots[os_view_slots];

struct sigaction previous_bus;

std::size_t small_page() {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

// A lost page of a view: zeroed pages from there to the view's end, and the
// view marked cut; the faulting read then goes on. Any other SIGBUS goes to
// the handler that was there before, or ends the process as it would have.
void on_bus(int sig, siginfo_t* info, void* context) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (view_slot& v : view_slots) {
        if (!v.used.load(std::memory_order_acquire)) continue;
        const std::uintptr_t start = v.start.load(std::memory_order_acquire);
        const std::uintptr_t end = v.end.load(std::memory_order_acquire);
        if (at < start || at >= end) continue;
        const int saved = errno;
        const std::uintptr_t from = at & ~static_cast<std::uintptr_t>(small_page() - 1);
        const int prot = v.writable.load(std::memory_order_acquire) ? PROT_READ | PROT_WRITE
                                                                     : PROT_READ;
        void* z = mmap(reinterpret_cast<void*>(from), end - from, prot,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = saved;
        v.cut.store(1, std::memory_order_release);
        if (z != MAP_FAILED) return;
        break;  // no memory to put there: nothing left but the default
    }
    if (previous_bus.sa_flags & SA_SIGINFO) {
        previous_bus.sa_sigaction(sig, info, context);
        return;
    }
    if (previous_bus.sa_handler != SIG_DFL && previous_bus.sa_handler != SIG_IGN) {
        previous_bus.sa_handler(sig);
        return;
    }
    // The fault comes again on return and takes the default action.
    (void)sigaction(SIGBUS, &previous_bus, nullptr);
}

bool install_bus_handler() {
    static bool installed = [] {
        struct sigaction sa = {};
        sa.sa_sigaction = on_bus;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        return sigaction(SIGBUS, &sa, &previous_bus) == 0;
    }();
    return installed;
}

}  // namespace

namespace {

int take_slot() {
    for (int s = 0; s < os_view_slots; s++) {
        int free_slot = 0;
        if (view_slots[s].used.compare_exchange_strong(free_slot, 1)) return s;
    }
    return -1;
}

void give_back(view_slot& v) {
    v.start.store(0, std::memory_order_release);
    v.end.store(0, std::memory_order_release);
    if (v.fd >= 0) (void)close(v.fd);
    v.fd = -1;
    v.cut.store(0, std::memory_order_release);
    v.writable.store(0, std::memory_order_release);
    v.used.store(0, std::memory_order_release);
}

// Maps the file of slot `s` (its fd and state set) over the first len bytes
// of cap: shared and read-only, or private and writable (`copy`). The tail
// past the last whole page, and everything up to cap, is a private page of
// its own, read with pread.
char* map_view(int s, std::size_t len, std::size_t cap, bool copy, std::size_t* mapped) {
    view_slot& v = view_slots[s];
    const std::size_t page = small_page();
    if (len > SIZE_MAX - 2 * page || cap > SIZE_MAX - 2 * page) return nullptr;
    const std::size_t whole = len / page * page;   // pages wholly inside the file
    // And one for the tail and its NUL, or as many as the copy's cap needs.
    const std::size_t total = std::max(whole + page, (cap + page) / page * page);
    char* base = static_cast<char*>(mmap(nullptr, total, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) return nullptr;
    bool ok = true;
    // The tail first, into the private page: short of it, the file is already
    // shorter than len, and no view is made.
    const std::size_t tail = len - whole;
    for (std::size_t got = 0; ok && got < tail;) {
        ssize_t n = pread(v.fd, base + whole + got, tail - got, static_cast<off_t>(whole + got));
        if (n > 0) got += static_cast<std::size_t>(n);
        else ok = n < 0 && errno == EINTR;
    }
    if (ok && !copy) ok = mprotect(base + whole, page, PROT_READ) == 0;
    if (ok && whole) {
        v.writable.store(copy ? 1 : 0, std::memory_order_release);
        v.start.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
        v.end.store(reinterpret_cast<std::uintptr_t>(base + whole), std::memory_order_release);
        v.cut.store(0, std::memory_order_release);
        ok = (copy ? mmap(base, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, v.fd, 0)
                   : mmap(base, whole, PROT_READ, MAP_SHARED | MAP_FIXED, v.fd, 0)) != MAP_FAILED;
        // Read through from the start: ask for the pages ahead of time.
        if (ok) (void)madvise(base, whole, MADV_SEQUENTIAL);
    }
    if (!ok) {
        v.start.store(0, std::memory_order_release);
        v.end.store(0, std::memory_order_release);
        (void)munmap(base, total);
        return nullptr;
    }
    *mapped = total;
    return base;
}

}  // namespace

const char* os_view_open(std::FILE* f, std::size_t len, std::size_t* mapped, int* slot) {
    if (len == 0 || !install_bus_handler()) return nullptr;
    const int s = take_slot();
    if (s < 0) return nullptr;
    view_slot& v = view_slots[s];
    // The state first: a change from here on shows in os_view_cut.
    v.fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
    char* base = nullptr;
    if (v.fd >= 0 && fstat(v.fd, &v.seen) == 0 && S_ISREG(v.seen.st_mode) &&
        static_cast<std::uint64_t>(v.seen.st_size) == len)
        base = map_view(s, len, len, false, mapped);
    if (!base) {
        give_back(v);
        return nullptr;
    }
    *slot = s;
    return base;
}

char* os_view_copy(int slot, std::size_t len, std::size_t cap, std::size_t* mapped, int* copy_slot) {
    if (slot < 0 || slot >= os_view_slots || len == 0 || cap < len) return nullptr;
    const view_slot& from = view_slots[slot];
    const int s = take_slot();
    if (s < 0) return nullptr;
    view_slot& v = view_slots[s];
    v.fd = fcntl(from.fd, F_DUPFD_CLOEXEC, 0);
    v.seen = from.seen;
    char* base = v.fd >= 0 ? map_view(s, len, cap, true, mapped) : nullptr;
    if (!base) {
        give_back(v);
        return nullptr;
    }
    // Cut already: what the view lost is not in the copy either.
    if (from.cut.load(std::memory_order_acquire)) v.cut.store(1, std::memory_order_release);
    *copy_slot = s;
    return base;
}

int os_view_cut(int slot) {
    if (slot < 0 || slot >= os_view_slots) return 0;
    view_slot& v = view_slots[slot];
    if (v.cut.load(std::memory_order_acquire)) return 1;
    struct stat now;
    return fstat(v.fd, &now) != 0 || !same_state(now, v.seen);
}

void os_view_close(const char* p, std::size_t mapped, int slot) {
    if (!p || slot < 0 || slot >= os_view_slots) return;
    view_slot& v = view_slots[slot];
    // Forgotten before the pages go, so that the handler never takes a
    // fault in whatever is mapped there next for this view's.
    v.start.store(0, std::memory_order_release);
    v.end.store(0, std::memory_order_release);
    (void)munmap(const_cast<char*>(p), mapped);
    give_back(v);
}

#else

const char* os_view_open(std::FILE*, std::size_t, std::size_t*, int*) { return nullptr; }
char* os_view_copy(int, std::size_t, std::size_t, std::size_t*, int*) { return nullptr; }
int os_view_cut(int) { return 0; }
void os_view_close(const char*, std::size_t, int) {}

#endif
