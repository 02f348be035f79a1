// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// A mutex and locks the compiler can check: with clang's -Wthread-safety, reading a
// field marked ORVA_GUARDED_BY(mu) without holding mu, or calling a function marked
// ORVA_REQUIRES(mu) without it, is a compile error. Other compilers ignore the marks.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORVA_TSA(x) __attribute__((x))
#else
#define ORVA_TSA(x)
#endif

#define ORVA_CAPABILITY(name) ORVA_TSA(capability(name))
#define ORVA_SCOPED_CAPABILITY ORVA_TSA(scoped_lockable)
#define ORVA_GUARDED_BY(mu) ORVA_TSA(guarded_by(mu))
#define ORVA_PT_GUARDED_BY(mu) ORVA_TSA(pt_guarded_by(mu))
#define ORVA_REQUIRES(...) ORVA_TSA(requires_capability(__VA_ARGS__))
#define ORVA_EXCLUDES(...) ORVA_TSA(locks_excluded(__VA_ARGS__))
#define ORVA_ACQUIRE(...) ORVA_TSA(acquire_capability(__VA_ARGS__))
#define ORVA_RELEASE(...) ORVA_TSA(release_capability(__VA_ARGS__))
#define ORVA_TRY_ACQUIRE(...) ORVA_TSA(try_acquire_capability(__VA_ARGS__))
#define ORVA_RETURN_CAPABILITY(x) ORVA_TSA(lock_returned(x))
#define ORVA_NO_THREAD_SAFETY_ANALYSIS ORVA_TSA(no_thread_safety_analysis)

namespace locks {

// std::mutex with the capability marks. Works with std::condition_variable_any.
class ORVA_CAPABILITY("mutex") Mutex {
public:
    void lock() ORVA_ACQUIRE() { m_.lock(); }
    void unlock() ORVA_RELEASE() { m_.unlock(); }
    bool try_lock() ORVA_TRY_ACQUIRE(true) { return m_.try_lock(); }
    // Tells the analysis that the caller holds the mutex where it cannot see it (a
    // callback run under the lock by code it does not analyse).
    void assertHeld() const ORVA_TSA(assert_capability(this)) {}

private:
    std::mutex m_;
};

// Holds a Mutex for its scope; unlock()/lock() let a waiting loop give it up and take
// it back.
class ORVA_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ORVA_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() ORVA_RELEASE() {
        if (held_) mu_.unlock();
    }
    void unlock() ORVA_RELEASE() {
        mu_.unlock();
        held_ = false;
    }
    void lock() ORVA_ACQUIRE() {
        mu_.lock();
        held_ = true;
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mu_;
    bool held_ = true;
};

}  // namespace locks
