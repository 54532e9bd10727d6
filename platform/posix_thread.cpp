#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "platform/test_seams.h"

#ifdef SCRIVLANE_TEST_HOOKS
bool os_thread_test_refuse = false;
#endif

static void* run(void* p) {
    os_thread* t = static_cast<os_thread*>(p);
    t->work(t->arg);
    return nullptr;
}

bool os_thread_try_start(os_thread* t, void (*work)(void* arg), void* arg) {
    t->work = work;
    t->arg = arg;
    // os_thread_stack, not the default 8 MB: less to map and unmap.
    pthread_attr_t attr;
    pthread_t id;
    bool made = !os_thread_test_refuse && pthread_attr_init(&attr) == 0;
    if (made) {
        (void)pthread_attr_setstacksize(&attr, os_thread_stack);
        made = pthread_create(&id, &attr, run, t) == 0;
        (void)pthread_attr_destroy(&attr);
    }
    if (!made) return false;
    // Stored only after creation, when the work may already be running, so the work must not rely
    // on h or running.
    t->h = static_cast<std::uintptr_t>(id);
    t->running = true;
    return true;
}

void os_thread_start(os_thread* t, void (*work)(void* arg), void* arg) {
    if (!os_thread_try_start(t, work, arg)) work(arg);
}

void os_thread_join(os_thread* t) {
    if (!t->running) return;
    (void)pthread_join(static_cast<pthread_t>(t->h), nullptr);
    t->running = false;
}

void os_thread_yield() { (void)sched_yield(); }

void os_thread_nap() {
    // An interrupted nap is simply shorter.
    struct timespec ts = {0, 20000};
    (void)nanosleep(&ts, nullptr);
}

int os_processor_count() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // Limits the count to 1 through 4096; a failed query gives -1 and so counts as one processor.
    return n > 0 ? static_cast<int>(n < 4096 ? n : 4096) : 1;
}
