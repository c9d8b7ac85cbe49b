// A lock of the package's own state, for threads that call in from Python:
//
//   mq::Lock state_lock;  // at namespace scope: made at load, kept for the process
//   std::lock_guard<mq::Lock> held(state_lock);
//
// Taking it tries once without waiting. A thread that must wait lets the GIL
// go and waits on a POSIX semaphore. A signal whose handler was installed
// without SA_RESTART, as CPython installs its own, ends that wait; the thread
// then takes the GIL back and runs the Python signal handlers due (only the
// main thread runs them), so Ctrl-C raises KeyboardInterrupt from the waiting
// call as it does from a threading.Lock's, and a handler that returns lets the
// wait go on.
// A thread that wins the lock and is then ended at exit as it takes the GIL
// back gives the lock back on its way out (support/references.hpp).
//
// Giving it back runs no Python and needs no GIL: it may happen in a
// destructor during that forced unwind.
//
// In a forked child, which has only the thread that forked, every lock is
// made anew, as CPython's own locks are, rather than released from a state
// nobody knows: free, or held when that very thread held it in the parent (a
// signal handler that forks while the throttle sleeps), so that its giving it
// back later leaves the lock free, not doubly so.
#pragma once

#include "support/python.hpp"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

namespace mq {

class Lock {
public:
    Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Called with the GIL held. Raises what a signal handler raised.
    void lock() {
        if (sem_trywait(&free_) != 0) wait();
        holder_.store(pthread_self(), std::memory_order_relaxed);
    }

    void unlock() noexcept {
        holder_.store(pthread_t(), std::memory_order_relaxed);
        sem_post(&free_);
    }

private:
    void wait();
    static void make_anew_in_child() noexcept;

    sem_t free_;                     // 1 while the lock is free
    std::atomic<pthread_t> holder_;  // the thread that holds it; pthread_t() when free
    Lock* next_;                     // every lock of this module, for the forked child
};

}  // namespace mq
