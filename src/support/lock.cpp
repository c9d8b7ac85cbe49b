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
    sem_t handed;        // posted when the lock is handed to this thread
    bool given = false;  // the lock is this thread's
    Waiter* next = nullptr;
};

// Leaves the line when the wait ends other than with the lock: an exception
// from a signal handler, or the thread ended at exit as it takes the GIL back.
class Lock::InLine {
public:
    InLine(Lock& lock, Waiter& me) : lock_(lock), me_(me) {}
    ~InLine() {
        if (!served_) lock_.leave_line(me_);
        sem_destroy(&me_.handed);
    }
    void served() { served_ = true; }

private:
    Lock& lock_;
    Waiter& me_;
    bool served_ = false;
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
    Waiter me;
    pthread_mutex_lock(&guard_);
    if (!held_) {
        held_ = true;
        holder_ = me.thread;
        pthread_mutex_unlock(&guard_);
        return;
    }
    // Fails only for a value above SEM_VALUE_MAX or a semaphore shared
    // between processes.
    sem_init(&me.handed, 0, 0);
    (last_ ? last_->next : first_) = &me;
    last_ = &me;
    pthread_mutex_unlock(&guard_);
    wait_in_line(me);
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
    if (!first_) last_ = nullptr;
    next->given = true;
    holder_ = next->thread;
    // Under the guard: a waiter that leaves the line takes the guard first, so
    // its semaphore outlives this post.
    sem_post(&next->handed);
}

void Lock::wait_in_line(Waiter& me) {
    InLine in_line(*this, me);
    for (;;) {
        PyThreadState* thread = PyEval_SaveThread();
        int error = sem_wait(&me.handed) == 0 ? 0 : errno;
        PyEval_RestoreThread(thread);
        if (error == 0) {
            in_line.served();
            return;
        }
        if (error != EINTR) throw std::system_error(error, std::generic_category(), "sem_wait");
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

void Lock::leave_line(Waiter& me) noexcept {
    pthread_mutex_lock(&guard_);
    if (me.given) {
        hand_on();
    } else {
        Waiter* before = nullptr;
        for (Waiter* w = first_; w != &me; w = w->next) before = w;
        (before ? before->next : first_) = me.next;
        if (last_ == &me) last_ = before;
    }
    pthread_mutex_unlock(&guard_);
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
// in the parent, which glibc gives and POSIX does not promise, so that its
// hold and its waits are recognised.
void Lock::after_fork_in_child() noexcept {
    pthread_t self = pthread_self();
    for (Lock* lock = every_lock; lock; lock = lock->next_) {
        // The line keeps this thread's waits alone: the other threads are gone.
        Waiter** link = &lock->first_;
        lock->last_ = nullptr;
        for (Waiter* w = lock->first_; w; w = w->next) {
            if (!pthread_equal(w->thread, self)) continue;
            *link = w;
            link = &w->next;
            lock->last_ = w;
        }
        *link = nullptr;
        if (!(lock->held_ && pthread_equal(lock->holder_, self))) {
            lock->held_ = lock->first_ != nullptr;
            lock->hand_on();
        }
        pthread_mutex_unlock(&lock->guard_);
    }
}

}  // namespace mq
