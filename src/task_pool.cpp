#include "task_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform.h"
#include "sync.h"

namespace {

// How long a thread with nothing to do looks again before it sleeps, in
// pauses (some tens of microseconds): work usually comes within that time,
// and sleeping and being woken for each piece would cost more than the wait.
constexpr int k_looks = 4000;
// How many threads look at once: the others sleep at once, so that threads
// with nothing to do take no processor from those that have something, the
// one that makes the work first of all.
constexpr int k_most_looking = 2;

struct pool_thread {
    thread_gate* gate = nullptr; // opened to wake it
    pool_thread() = default;
    pool_thread(const pool_thread&) = delete;
    pool_thread& operator=(const pool_thread&) = delete;
    ~pool_thread() { gate_free(gate); }
};

} // namespace

struct task_pool {
    pool_source source;
    std::vector<std::thread> threads;                 // the starter's alone
    std::vector<std::unique_ptr<pool_thread>> selves; // the starter's alone
    vlq_mutex idle_lock;
    std::vector<pool_thread*> idle GUARDED_BY(idle_lock);
    std::atomic<int> sleeping{0};
    std::atomic<int> looking{0};
    std::atomic<int> rousing{0}; // woken, not yet up
    std::atomic<bool> stopping{false};
    std::atomic<long long> idle_ns{0}; // all threads' time looking for work or sleeping, so far
};

namespace {

// Takes IN_self off the list of sleepers, if it is on it. Returns whether
// it was: else a waker has it, and is waking it.
bool leave_idle(task_pool* IN_pool, pool_thread* IN_self)
{
    vlq_lock guard(IN_pool->idle_lock);
    auto at = std::find(IN_pool->idle.begin(), IN_pool->idle.end(), IN_self);
    if (at == IN_pool->idle.end())
        return false;
    IN_pool->idle.erase(at);
    IN_pool->sleeping.fetch_sub(1);
    return true;
}

void run_thread(task_pool* IN_pool, pool_thread* IN_self)
{
    const pool_source& src = IN_pool->source;
    void* state = src.make_state(src.arg);
    for (;;) {
        if (src.run(src.arg, state))
            continue;
        // From here until work is found again, the thread is idle.
        const auto idle_from = std::chrono::steady_clock::now();
        struct idle_until_found {
            task_pool* pool;
            std::chrono::steady_clock::time_point from;
            ~idle_until_found()
            {
                pool->idle_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now() - from)
                                            .count());
            }
        } idle{IN_pool, idle_from};
        bool found = false;
        const int looks = IN_pool->looking.fetch_add(1) < k_most_looking ? k_looks : 0;
        for (int look = 0; look < looks && !found && !IN_pool->stopping.load(); ++look) {
            vlq_pause();
            found = src.has_work(src.arg);
        }
        IN_pool->looking.fetch_sub(1);
        if (found)
            continue;
        if (IN_pool->stopping.load() && !src.has_work(src.arg))
            break;
        {
            vlq_lock guard(IN_pool->idle_lock);
            IN_pool->idle.push_back(IN_self);
            // Before the look below: a waker that comes after it sees this.
            IN_pool->sleeping.fetch_add(1);
        }
        // Work made before this thread was on the list is seen here; work
        // made after it, by a waker that takes it off the list again.
        if ((src.has_work(src.arg) || IN_pool->stopping.load()) && leave_idle(IN_pool, IN_self))
            continue;
        gate_wait(IN_self->gate);
        IN_pool->rousing.fetch_sub(1);
    }
    src.free_state(src.arg, state);
}

} // namespace

task_pool* pool_start(const pool_source& IN_source, int IN_threads)
{
    task_pool* pool = new task_pool;
    pool->source = IN_source;
    if (pool_add(pool, IN_threads) == 0) {
        delete pool;
        return nullptr;
    }
    return pool;
}

int pool_add(task_pool* IN_pool, int IN_count)
{
    int started = 0;
    for (; started < IN_count; ++started) {
        auto self = std::make_unique<pool_thread>();
        self->gate = gate_make();
        if (self->gate == nullptr)
            break; // fewer threads: still correct
        try {
            IN_pool->threads.emplace_back(run_thread, IN_pool, self.get());
        } catch (...) {
            break; // fewer threads: still correct
        }
        IN_pool->selves.push_back(std::move(self));
    }
    return started;
}

int pool_size(const task_pool* IN_pool)
{
    return static_cast<int>(IN_pool->threads.size());
}

int pool_sleeping(const task_pool* IN_pool)
{
    return IN_pool->sleeping.load();
}

int pool_looking(const task_pool* IN_pool)
{
    return IN_pool->looking.load();
}

double pool_idle_seconds(const task_pool* IN_pool)
{
    return static_cast<double>(IN_pool->idle_ns.load()) / 1e9;
}

void pool_wake(task_pool* IN_pool, int IN_count)
{
    // Threads woken already and not yet up count towards what is asked: a
    // caller that asks for as many as there is work would otherwise wake
    // every sleeper in turn for the same work.
    IN_count -= IN_pool->rousing.load();
    // After the caller's work is made: a thread that has put itself on the
    // list before this load is found; one that has not yet will see the work.
    for (; IN_count > 0 && IN_pool->sleeping.load() > 0; --IN_count) {
        pool_thread* woken = nullptr;
        {
            vlq_lock guard(IN_pool->idle_lock);
            if (IN_pool->idle.empty())
                return;
            woken = IN_pool->idle.back();
            IN_pool->idle.pop_back();
            IN_pool->sleeping.fetch_sub(1);
            IN_pool->rousing.fetch_add(1);
        }
        gate_open(woken->gate);
    }
}

void pool_stop(task_pool* IN_pool)
{
    IN_pool->stopping.store(true);
    pool_wake(IN_pool, static_cast<int>(IN_pool->threads.size()));
    for (std::thread& t : IN_pool->threads)
        t.join();
    delete IN_pool;
}
