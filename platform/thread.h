// A second thread for work that can run beside the caller's, such as a
// fingerprint while the caller builds the body model.
//
// POSIX: pthread_create; Windows: CreateThread (kernel32, no further DLL).
// std::thread is not used: without exceptions, a thread that cannot be made
// would abort the program. Here the work then runs on the calling thread, at
// once, so a caller sees the same result either way, only later.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_thread;

// The stack of such a thread: its work must need no more.
inline constexpr std::size_t os_thread_stack = 256 * 1024;

// Runs work(arg) on a new thread, or on this one before returning when no
// thread can be made. `t` must not be running already.
void os_thread_start(os_thread* t, void (*work)(void* arg), void* arg);

// Runs work(arg) on a new thread and returns true; false, running nothing,
// when no thread can be made: for work that waits on the caller, which must
// then do it another way.
[[nodiscard]] bool os_thread_try_start(os_thread* t, void (*work)(void* arg), void* arg);

// Waits until the work started on `t` is done; nothing when none runs. Every
// write the work made is visible to the caller afterwards.
void os_thread_join(os_thread* t);

// Lets another thread that is ready to run have this one's processor, for
// a caller that waits on a thread's progress.
void os_thread_yield();

// The processors this process may run on (its affinity, where the platform
// has one), at least 1: how many threads can make progress at once.
int os_processor_count();

// Gives up this one's processor for a moment (about 20 microseconds where
// the platform sleeps that briefly, else as os_thread_yield), for a thread
// that waits on others' progress and need not see it at once: a waiter that
// only yields keeps a processor busy, which slows the threads it waits on
// where two processors share one core.
void os_thread_nap();

// Joined when it goes out of scope; never moved, since the running thread
// holds its address.
struct os_thread {
    std::uintptr_t h = 0;  // pthread_t or HANDLE
    bool running = false;
    void (*work)(void*) = nullptr;
    void* arg = nullptr;
    os_thread() = default;
    os_thread(const os_thread&) = delete;
    os_thread& operator=(const os_thread&) = delete;
    ~os_thread() { os_thread_join(this); }
};
