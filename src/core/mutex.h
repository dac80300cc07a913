// Locks that clang's thread-safety analysis can follow (see thread_annotations.h): Mutex with its
// scoped holder MutexLock, and SharedMutex with ReaderMutexLock and WriterMutexLock. They are thin
// wrappers over std::mutex and a POSIX read-write lock; annotate the fields they guard with
// GUARDED_BY.
//
// Waiting on a condition: std::condition_variable_any waits with a MutexLock, since MutexLock can
// let go of its lock and take it again. The analysis does not see into the predicate, so a
// predicate that reads guarded fields starts with AssertHeld:
//
//   MutexLock lock(mu_);
//   cv_.wait(lock, stop, [&] { mu_.AssertHeld(); return ready_; });
#pragma once

#include <pthread.h>

#include <mutex>

#include "core/thread_annotations.h"

namespace mivo {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the calling thread holds this lock, where it cannot see that itself.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// Holds a Mutex for its lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Let go of the lock and take it again: what a condition variable's wait does with it.
  void unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A lock that many readers may hold at once, or one writer alone. A waiting writer keeps new
// readers out (std::shared_mutex on glibc lets them in first), so readers that follow each other
// without a pause, such as a screen redrawing while output streams, cannot starve the writers. A
// reader must therefore never take it a second time while holding it: behind a waiting writer, the
// second take would wait for ever.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&mu_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~SharedMutex() { pthread_rwlock_destroy(&mu_); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { pthread_rwlock_wrlock(&mu_); }
  void Unlock() RELEASE() { pthread_rwlock_unlock(&mu_); }
  void LockShared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&mu_); }
  void UnlockShared() RELEASE_SHARED() { pthread_rwlock_unlock(&mu_); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  pthread_rwlock_t mu_;
};

// Holds a SharedMutex exclusively for its lifetime.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterMutexLock() RELEASE() { mu_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its lifetime.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderMutexLock() RELEASE() { mu_.UnlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace mivo
