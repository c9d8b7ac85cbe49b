#include "support/lock.hpp"


#include <cerrno>
#include <mutex>
#include <system_error>

namespace mq {

namespace {

// The locks of this module (each module links its own copy of the support
// code). Locks are made while the module loads and live for the process.
Lock* every_lock = nullptr;

}  // namespace

Lock::Lock() : holder_(pthread_t()), next_(every_lock) {
    sem_init(&free_, 0, 1);
    if (!every_lock) pthread_atfork(nullptr, nullptr, &Lock::make_anew_in_child);
    every_lock = this;
}

void Lock::make_anew_in_child() noexcept {
    pthread_t self = pthread_self();  // the thread that forked, as it was in the parent
    for (Lock* lock = every_lock; lock; lock = lock->next_) {
        bool held_here = pthread_equal(lock->holder_.load(std::memory_order_relaxed), self);
        if (!held_here) lock->holder_.store(pthread_t(), std::memory_order_relaxed);
        sem_init(&lock->free_, 0, held_here ? 0 : 1);
    }
}

void Lock::wait() {
    for (;;) {
        PyThreadState* thread = PyEval_SaveThread();
        if (sem_wait(&free_) == 0) {
            // Given back if the interpreter ends this thread as it takes the GIL back.
            std::unique_lock<Lock> won(*this, std::adopt_lock);
            PyEval_RestoreThread(thread);
            won.release();
            return;
        }
        int error = errno;
        PyEval_RestoreThread(thread);
        if (error != EINTR) throw std::system_error(error, std::generic_category(), "sem_wait");
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

}  // namespace mq
