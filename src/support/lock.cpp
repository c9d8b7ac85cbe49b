#include "support/lock.hpp"

#include "support/python.hpp"

#include <semaphore.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <type_traits>

namespace mq {

static_assert(!std::is_destructible_v<Lock>, "a lock lives for the process");

namespace {

// The locks of this module (each module links its own copy of the support
// code), made while it loads and never freed.
Lock* every_lock = nullptr;
bool fork_handlers_installed = false;

[[noreturn]] void fail(int error, const char* call) {
    throw std::system_error(error, std::generic_category(),
                            std::string("marquel could not make a lock (") + call + ")");
}

}  // namespace

// A thread in line, on its own stack.
struct Lock::Waiter {
    pthread_t thread = pthread_self();
    unsigned long long ticket = 0;  // the call's place in line
    sem_t handed;                   // posted when the lock is handed to this thread
    bool given = false;             // the lock is this thread's
    Waiter* next = nullptr;
};

// Takes a waiter out of the line when its wait ends other than with the
// lock: a signal, an error, or the thread ended at exit as it takes the GIL
// back; a lock handed to it meanwhile is kept (step_out) or handed on.
class Lock::InLine {
public:
    InLine(Lock& lock, Waiter& me) : lock_(lock), me_(me) {}
    ~InLine() {
        if (in_line_ && lock_.step_out(me_)) lock_.unlock();
        sem_destroy(&me_.handed);
    }
    void served() { in_line_ = false; }
    bool step_out() {
        in_line_ = false;
        return lock_.step_out(me_);
    }

private:
    Lock& lock_;
    Waiter& me_;
    bool in_line_ = true;
};

Lock& Lock::make() {
    if (!fork_handlers_installed) {
        if (int error = pthread_atfork(&Lock::before_fork, &Lock::after_fork_in_parent,
                                       &Lock::after_fork_in_child))
            fail(error, "pthread_atfork");
        fork_handlers_installed = true;
    }
    Lock* made = new Lock();
    made->next_ = every_lock;
    every_lock = made;
    return *made;
}

void Lock::lock() {
    unsigned long long ticket = 0;  // given when the call first waits, kept when it joins again
    for (;;) {
        Waiter me;
        pthread_mutex_lock(&guard_);
        if (!held_) {
            held_ = true;
            holder_ = me.thread;
            pthread_mutex_unlock(&guard_);
            return;
        }
        if (!ticket) ticket = ++tickets_;
        me.ticket = ticket;
        // Fails only for a value above SEM_VALUE_MAX or a semaphore shared
        // between processes.
        sem_init(&me.handed, 0, 0);
        join_line(me);
        pthread_mutex_unlock(&guard_);
        if (wait_in_line(me)) return;
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

void Lock::join_line(Waiter& me) noexcept {
    Waiter** place = &first_;
    while (*place && (*place)->ticket < me.ticket) place = &(*place)->next;
    me.next = *place;
    *place = &me;
}

void Lock::unlock() noexcept {
    pthread_mutex_lock(&guard_);
    hand_on();
    pthread_mutex_unlock(&guard_);
}

void Lock::hand_on() noexcept {
    Waiter* next = first_;
    if (!next) {
        held_ = false;
        holder_ = pthread_t();
        return;
    }
    first_ = next->next;
    next->given = true;
    holder_ = next->thread;
    // Under the guard, so a waiter that steps out, which takes the guard, keeps
    // its semaphore until this post is done. A waiter that is served destroys
    // it once sem_wait returns, which glibc (2.21 on) allows: after its
    // increment sem_post reads nothing of the semaphore.
    sem_post(&next->handed);
}

// True once the lock is handed to this thread; false when a signal ended the
// wait first, the thread out of line again.
bool Lock::wait_in_line(Waiter& me) {
    InLine in_line(*this, me);
    PyThreadState* thread = PyEval_SaveThread();
    int error = sem_wait(&me.handed) == 0 ? 0 : errno;
    PyEval_RestoreThread(thread);
    if (error == 0) {
        in_line.served();
        return true;
    }
    if (error != EINTR) throw std::system_error(error, std::generic_category(), "sem_wait");
    return in_line.step_out();
}

// Out of the line; true when the lock was handed to `me` before, which then holds it.
bool Lock::step_out(Waiter& me) noexcept {
    pthread_mutex_lock(&guard_);
    bool given = me.given;
    if (!given) {
        Waiter** place = &first_;
        while (*place != &me) place = &(*place)->next;
        *place = me.next;
    }
    pthread_mutex_unlock(&guard_);
    return given;
}

// The guards are held across fork(), so that the child finds every line and
// holder as a whole step left them.
void Lock::before_fork() noexcept {
    for (Lock* lock = every_lock; lock; lock = lock->next_) pthread_mutex_lock(&lock->guard_);
}

void Lock::after_fork_in_parent() noexcept {
    for (Lock* lock = every_lock; lock; lock = lock->next_) pthread_mutex_unlock(&lock->guard_);
}

// Relies on pthread_self() in the child being the value the forking thread had
// in the parent, which glibc gives and POSIX does not promise, so that a lock
// it holds is recognised. The line held only threads that are gone.
void Lock::after_fork_in_child() noexcept {
    pthread_t self = pthread_self();
    for (Lock* lock = every_lock; lock; lock = lock->next_) {
        lock->first_ = nullptr;
        if (!pthread_equal(lock->holder_, self)) lock->hand_on();
        pthread_mutex_unlock(&lock->guard_);
    }
}

}  // namespace mq
