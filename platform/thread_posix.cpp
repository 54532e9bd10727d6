/*
 * Starts work on a pthread with default attributes; when creation fails, the work runs on the
 * calling thread and running stays unset, so a later join returns at once.
 */
#include "platform/thread.h"

#include <pthread.h>

static void* run(void* p) {
    os_thread* t = static_cast<os_thread*>(p);
    t->work(t->arg);
    return nullptr;
}

void os_thread_start(os_thread* t, void (*work)(void* arg), void* arg) {
    t->work = work;
    t->arg = arg;
    pthread_t id;
    if (pthread_create(&id, nullptr, run, t) != 0) {
        work(arg);
        return;
    }
    t->h = static_cast<std::uintptr_t>(id);
    t->running = true;
}

void os_thread_join(os_thread* t) {
    if (!t->running) return;
    (void)pthread_join(static_cast<pthread_t>(t->h), nullptr);
    t->running = false;
}
