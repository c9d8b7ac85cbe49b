// A lock of the package's own state, for threads that call in from Python:
//
//   mq::Lock* state_lock;                  // at namespace scope
//   state_lock = &mq::Lock::make();        // in the module's initialisation
//   std::lock_guard<mq::Lock> held(*state_lock);
//
// A lock is made only by Lock::make() and lives for the process: the fork
// handlers reach every lock of the module, so none may ever be freed.
//
// It is taken by a thread that holds the GIL. A free lock is taken at once;
// otherwise the thread joins the line of waiters, lets the GIL go and waits on
// a semaphore of its own. Giving the lock back hands it to the first in line,
// so waiters get it in the order they came and a thread that takes it again
// and again (a loop on the throttle) cannot shut the others out. The thread it
// is handed to takes the GIL back holding it: a waiter may hold the lock while
// it waits for the GIL, but no thread waits for the lock while it keeps the
// GIL, so the two never wait on each other.
//
// A signal whose handler was installed without SA_RESTART, as CPython installs
// its own, ends the wait; the thread takes the GIL back and, unless the lock
// was handed to it meanwhile, leaves the line and runs the Python signal
// handlers due (only the main thread runs them), so Ctrl-C raises
// KeyboardInterrupt from the waiting call as it does from a threading.Lock's.
// A handler that returns lets the thread join the line again at the place the
// call first came to (its ticket), so signals do not send it to the back. No
// Python runs while a thread is in line, so a handler may take the lock too.
// A thread ended at exit as it takes the GIL back (support/references.hpp)
// leaves the line, and hands on the lock if it was handed it.
//
// Giving it back runs no Python and needs no GIL: it may happen in a
// destructor during a forced unwind at exit.
//
// A forked child has only the thread that forked, which was in no line. There
// every lock is free, or held when that very thread held it in the parent (a
// signal handler that forks while the throttle sleeps), so that its giving it
// back later leaves the lock free.
#pragma once

#include <pthread.h>

namespace mq {

class Lock {
public:
    // A new lock, free, kept for the process. Call it while the module loads:
    // a failure raises std::system_error, which fails the import.
    static Lock& make();

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Called with the GIL held. Raises what a signal handler raised (or
    // std::system_error, should sem_wait fail).
    void lock();
    void unlock() noexcept;

private:
    struct Waiter;
    class InLine;

    Lock() = default;
    ~Lock() = default;

    void join_line(Waiter& me) noexcept;  // with guard_ held
    bool wait_in_line(Waiter& me);
    bool step_out(Waiter& me) noexcept;
    void hand_on() noexcept;  // with guard_ held

    static void before_fork() noexcept;
    static void after_fork_in_parent() noexcept;
    static void after_fork_in_child() noexcept;

    // Guards the fields below: held for a few steps at a time, never while
    // waiting for the lock or for the GIL.
    pthread_mutex_t guard_ = PTHREAD_MUTEX_INITIALIZER;
    bool held_ = false;
    pthread_t holder_ = pthread_t();  // the thread that holds it, while held
    Waiter* first_ = nullptr;         // the line, in the order of the waiters' tickets
    unsigned long long tickets_ = 0;  // the tickets given, one a call that waits
    Lock* next_ = nullptr;            // every lock of this module, for the fork handlers
};

}  // namespace mq
