// Locks whose use the compiler checks: each field shared between threads
// says which lock guards it (GUARDED_BY), each function which locks it needs
// held (REQUIRES), and clang's -Wthread-safety finds an access without its
// lock. Elsewhere the marks are empty and the locks are plain.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#if defined(_MSC_VER)
#include <intrin.h>
#endif

#if defined(__clang__)
#define VLQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VLQ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VLQ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VLQ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VLQ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VLQ_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VLQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VLQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VLQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VLQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VLQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VLQ_THREAD_ANNOTATION(no_thread_safety_analysis)

// A pause of a few tens of cycles in a loop that waits for another thread.
inline void vlq_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#elif defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#elif defined(_M_ARM64)
    __yield();
#else
    std::this_thread::yield();
#endif
}

class CAPABILITY("mutex") vlq_mutex {
  public:
    // Tries a while before it sleeps: what the locks guard is held for
    // less time than a sleep and a wake-up take, both calls to the system.
    void lock() ACQUIRE()
    {
        for (int i = 0; i < k_tries; ++i) {
            if (m_.try_lock())
                return;
            vlq_pause();
        }
        m_.lock();
    }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  private:
    friend class vlq_cond;
    static constexpr int k_tries = 100;
    std::mutex m_;
};

// Holds IN_mutex from its making to its end.
class SCOPED_CAPABILITY vlq_lock {
  public:
    explicit vlq_lock(vlq_mutex& IN_mutex) ACQUIRE(IN_mutex) : m_(IN_mutex) { m_.lock(); }
    // Takes over IN_mutex, held already (by a try_lock that succeeded).
    vlq_lock(vlq_mutex& IN_mutex, std::adopt_lock_t) REQUIRES(IN_mutex) : m_(IN_mutex) {}
    ~vlq_lock() RELEASE() { m_.unlock(); }
    vlq_lock(const vlq_lock&) = delete;
    vlq_lock& operator=(const vlq_lock&) = delete;

  private:
    vlq_mutex& m_;
};

// A condition waited for with its lock held.
class vlq_cond {
  public:
    // Sleeps until notified (or woken for nothing: callers check again),
    // letting IN_mutex go meanwhile.
    void wait(vlq_mutex& IN_mutex) REQUIRES(IN_mutex)
    {
        std::unique_lock<std::mutex> held(IN_mutex.m_, std::adopt_lock);
        c_.wait(held);
        held.release();
    }
    // As wait, and wakes by IN_deadline at the latest.
    void wait_until(vlq_mutex& IN_mutex, std::chrono::steady_clock::time_point IN_deadline) REQUIRES(IN_mutex)
    {
        std::unique_lock<std::mutex> held(IN_mutex.m_, std::adopt_lock);
        c_.wait_until(held, IN_deadline);
        held.release();
    }
    void notify_one() { c_.notify_one(); }
    void notify_all() { c_.notify_all(); }

  private:
    std::condition_variable c_;
};
