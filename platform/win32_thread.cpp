/*
 * Runs a work function on a Win32 thread, or in the caller when no thread can be created. The
 * caller's os_thread carries the work to the new thread and the handle to the join, so it must
 * outlive the thread. The running flag is set only after a successful start, and joining clears
 * it, so a second join returns at once.
 */
#include "platform/thread.h"

#include <windows.h>

#include <bit>

#include "platform/test_seams.h"

#ifdef SCRIVLANE_TEST_HOOKS
bool os_thread_test_refuse = false;
#endif

static DWORD WINAPI run(LPVOID p) {
    os_thread* t = static_cast<os_thread*>(p);
    t->work(t->arg);
    return 0;
}

bool os_thread_try_start(os_thread* t, void (*work)(void* arg), void* arg) {
    // Filled in before CreateThread, because the new thread may read both fields before that call
    // returns.
    t->work = work;
    t->arg = arg;
    HANDLE h = nullptr;
    if (!os_thread_test_refuse)
        h = CreateThread(nullptr, os_thread_stack, run, t, STACK_SIZE_PARAM_IS_A_RESERVATION,
                         nullptr);
    if (!h) return false;
    t->h = reinterpret_cast<std::uintptr_t>(h);
    t->running = true;
    return true;
}

void os_thread_start(os_thread* t, void (*work)(void* arg), void* arg) {
    if (!os_thread_try_start(t, work, arg)) work(arg);
}

void os_thread_join(os_thread* t) {
    if (!t->running) return;
    HANDLE h = reinterpret_cast<HANDLE>(t->h);
    (void)WaitForSingleObject(h, INFINITE);
    (void)CloseHandle(h);
    t->running = false;
}

void os_thread_yield() { (void)SwitchToThread(); }

// Sleep's least is a scheduler tick (1 to 16 ms), far too long for a
// waiter that must follow closely: yield instead.
void os_thread_nap() { (void)SwitchToThread(); }

int os_processor_count() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return std::popcount(static_cast<unsigned long long>(process));
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}
