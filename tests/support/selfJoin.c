/*
 * Preloaded into the live tests of the ThreadSanitizer build. A thread's join of itself is
 * answered EDEADLK, as the C library answers it, before TSan's join sees it: TSan's join takes
 * the thread as joined whatever the answer, and the detach that follows then stops the process
 * in TSan's thread table. Channel access tears a circuit down from the circuit's own thread (at a
 * disconnection, or when the circuit's last channel is closed), and its thread library takes
 * EDEADLK as the sign to detach instead.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

typedef int (*JoinFn)(pthread_t, void**);

int pthread_join(pthread_t thread, void** result) {
    /* Looked up at the first join, not at load: the sanitizer's runtime is not set up then. */
    static JoinFn next;
    JoinFn join = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (pthread_equal(thread, pthread_self())) {
        return EDEADLK;
    }
    if (join == 0) {
        join = (JoinFn)dlsym(RTLD_NEXT, "pthread_join");
        if (join == 0) {
            return ENOSYS;
        }
        __atomic_store_n(&next, join, __ATOMIC_RELEASE);
    }
    return join(thread, result);
}
