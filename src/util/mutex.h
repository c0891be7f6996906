// A mutex and its scoped lock that carry clang's thread-safety annotations, so that
// -Wthread-safety checks every member declared DOZ_GUARDED_BY(mutex) is touched only with
// that mutex held. libstdc++'s std::mutex carries no annotations; under g++ the macros
// expand to nothing and these are thin wrappers over std::mutex and std::unique_lock.
//
//   util::Mutex mutex_;
//   std::deque<T> items_ DOZ_GUARDED_BY(mutex_);
//   void addLocked(T item) DOZ_REQUIRES(mutex_);
//   ...
//   util::MutexLock lock(mutex_);
//   while (items_.empty()) lock.wait(not_empty_);
//
// Condition variables are waited on through the lock, in an explicit loop over the guarded
// condition, so the analysis sees every read of guarded state under the mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#if defined(__clang__)
#define DOZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DOZ_THREAD_ANNOTATION(x)
#endif

#define DOZ_CAPABILITY(name) DOZ_THREAD_ANNOTATION(capability(name))
#define DOZ_SCOPED_CAPABILITY DOZ_THREAD_ANNOTATION(scoped_lockable)
// The member may be read or written only with `mutex` held.
#define DOZ_GUARDED_BY(mutex) DOZ_THREAD_ANNOTATION(guarded_by(mutex))
// What the member points to may be touched only with `mutex` held.
#define DOZ_PT_GUARDED_BY(mutex) DOZ_THREAD_ANNOTATION(pt_guarded_by(mutex))
// The function must be called with the mutexes held.
#define DOZ_REQUIRES(...) DOZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function must be called without the mutexes held (it takes them).
#define DOZ_EXCLUDES(...) DOZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define DOZ_ACQUIRE(...) DOZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define DOZ_RELEASE(...) DOZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define DOZ_TRY_ACQUIRE(...) DOZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define DOZ_RETURN_CAPABILITY(x) DOZ_THREAD_ANNOTATION(lock_returned(x))
// Lock order: this mutex is taken before (after) the named ones when both are held.
#define DOZ_ACQUIRED_BEFORE(...) DOZ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define DOZ_ACQUIRED_AFTER(...) DOZ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

namespace doz::util {

class MutexLock;

// A non-recursive mutex. Not copyable, not movable.
class DOZ_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() DOZ_ACQUIRE() { mutex_.lock(); }
  void unlock() DOZ_RELEASE() { mutex_.unlock(); }
  bool tryLock() DOZ_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; the only way to wait on a condition variable under it.
class DOZ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) DOZ_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() DOZ_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex before the end of the scope, and takes it again; the destructor
  // releases it only when held.
  void unlock() DOZ_RELEASE() { lock_.unlock(); }
  void lock() DOZ_ACQUIRE() { lock_.lock(); }

  // Releases the mutex while waiting for a notification of `cv` (or a spurious wake-up),
  // then holds it again. Callers loop over their condition.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }

  // The same, giving up at `deadline`; false when the deadline has passed.
  template <typename Clock, typename Duration>
  bool waitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

  // The same for a condition variable that can also be waited on with a stop token.
  template <typename Clock, typename Duration>
  bool waitUntil(std::condition_variable_any& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

  // Waits until `ready()` is true or `stop` is requested, releasing the mutex meanwhile;
  // returns ready(). `ready` runs with the mutex held, so declare it so for the analysis:
  //   lock.waitUntilReady(wake_, stop, [&]() DOZ_REQUIRES(mutex_) { return !items_.empty(); });
  template <typename Ready>
  bool waitUntilReady(std::condition_variable_any& cv, std::stop_token stop, Ready ready) {
    return cv.wait(lock_, std::move(stop), std::move(ready));
  }

  // The same, giving up at `deadline` too; returns ready().
  template <typename Clock, typename Duration, typename Ready>
  bool waitUntilReady(std::condition_variable_any& cv, std::stop_token stop,
                      const std::chrono::time_point<Clock, Duration>& deadline, Ready ready) {
    return cv.wait_until(lock_, std::move(stop), deadline, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace doz::util
