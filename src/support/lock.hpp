// A lock of the package's own state, for threads that call in from Python:
//
//   mq::Lock* state_lock;                  // at namespace scope
//   state_lock = &mq::Lock::make();        // in the module's initialisation
//   std::lock_guard<mq::Lock> held(*state_lock);
//
// A lock is made only by Lock::make() and lives for the process: a forked
// child makes every lock anew, so none may ever be freed.
//
// It is taken only by a thread that holds the GIL, with one try that does not
// wait. A thread that must wait lets the GIL go and waits on a POSIX
// semaphore until the lock is given back, leaves it free, takes the GIL back
// and tries again; so a waiter holds nothing while it takes the GIL back, and
// a holder that keeps the GIL throughout (the cache's) never waits for it. A signal
// whose handler was installed without SA_RESTART, as CPython installs its own,
// ends the wait; the thread then takes the GIL back and runs the Python signal
// handlers due (only the main thread runs them), so Ctrl-C raises
// KeyboardInterrupt from the waiting call as it does from a threading.Lock's,
// and a handler that returns lets the wait go on.
//
// Giving it back runs no Python and needs no GIL: it may happen in a
// destructor during a forced unwind at exit (support/references.hpp).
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
    // A new lock, free, kept for the process. Call it while the module loads:
    // a failure raises std::system_error, which fails the import.
    static Lock& make();

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Called with the GIL held. Raises what a signal handler raised.
    void lock() {
        while (sem_trywait(&free_) != 0) wait_until_given_back();
        holder_.store(pthread_self(), std::memory_order_relaxed);
    }

    void unlock() noexcept {
        holder_.store(pthread_t(), std::memory_order_relaxed);
        sem_post(&free_);
    }

private:
    Lock() = default;
    void wait_until_given_back();
    static void make_anew_in_child() noexcept;

    sem_t free_;                                // 1 while the lock is free
    std::atomic<pthread_t> holder_{pthread_t()};  // the thread that holds it; pthread_t() when free
    Lock* next_ = nullptr;                      // every lock of this module, for the forked child
};

}  // namespace mq
