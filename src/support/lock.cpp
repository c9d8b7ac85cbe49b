#include "support/lock.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace mq {

namespace {

// The locks of this module (each module links its own copy of the support
// code), made while it loads and never freed.
Lock* every_lock = nullptr;
bool child_handler_installed = false;

[[noreturn]] void fail(int error, const char* call) {
    throw std::system_error(error, std::generic_category(),
                            std::string("marquel could not make a lock (") + call + ")");
}

}  // namespace

Lock& Lock::make() {
    if (!child_handler_installed) {
        if (int error = pthread_atfork(nullptr, nullptr, &Lock::make_anew_in_child))
            fail(error, "pthread_atfork");
        child_handler_installed = true;
    }
    Lock* made = new Lock();
    if (sem_init(&made->free_, 0, 1) != 0) {
        int error = errno;
        delete made;
        fail(error, "sem_init");
    }
    made->next_ = every_lock;
    every_lock = made;
    return *made;
}

// Relies on two things that glibc gives and POSIX does not promise:
// pthread_self() in the child is the value the forking thread had in the
// parent, so the holder recorded there is recognised; and sem_init over a
// semaphore that is in use is sound as long as nothing waits on it, which
// holds in the child, whose only thread is this one. sem_init cannot fail
// here: the value is 0 or 1 and the semaphore is not shared between processes.
void Lock::make_anew_in_child() noexcept {
    pthread_t self = pthread_self();
    for (Lock* lock = every_lock; lock; lock = lock->next_) {
        bool held_here = pthread_equal(lock->holder_.load(std::memory_order_relaxed), self);
        if (!held_here) lock->holder_.store(pthread_t(), std::memory_order_relaxed);
        sem_init(&lock->free_, 0, held_here ? 0 : 1);
    }
}

// Without the GIL: waits until the lock is free and leaves it free, so this
// thread holds nothing while it takes the GIL back.
void Lock::wait_until_given_back() {
    PyThreadState* thread = PyEval_SaveThread();
    int error = 0;
    if (sem_wait(&free_) == 0)
        sem_post(&free_);
    else
        error = errno;
    PyEval_RestoreThread(thread);
    if (error == 0) return;
    if (error != EINTR) throw std::system_error(error, std::generic_category(), "sem_wait");
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

}  // namespace mq
