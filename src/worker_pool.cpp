#include "worker_pool.h"

#include "range_share.h"
#include "read_ahead.h"

namespace {

// How long an idle worker looks for work before it sleeps, in pauses (some
// tens of microseconds): the walk usually queues more within that time, and
// sleeping and being woken for each candidate would cost more than the wait.
constexpr int k_spins = 4000;

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

} // namespace

void wake_one(work_queue* IN_q)
{
    std::lock_guard<std::mutex> guard(IN_q->lock);
    IN_q->work.notify_one();
}

void wake_all(work_queue* IN_q)
{
    // One wake-up call at a time: until one of the sleepers it wakes is up,
    // another would only cost the caller a system call for nothing.
    if (IN_q->sleepers.load() > 0 && !IN_q->waking.exchange(true)) {
        std::lock_guard<std::mutex> guard(IN_q->lock);
        IN_q->work.notify_all();
    }
}

bool take_permit(work_queue* IN_q)
{
    int a = IN_q->active.load();
    while (a < IN_q->allowed.load())
        if (IN_q->active.compare_exchange_weak(a, a + 1))
            return true;
    return false;
}

void return_permit(work_queue* IN_q)
{
    IN_q->active.fetch_sub(1);
}

void candidate_measured(work_queue* IN_q, double IN_busy)
{
    std::unique_lock<std::mutex> guard(IN_q->policy_lock, std::try_to_lock);
    if (!guard.owns_lock() || IN_q->policy.settled == 1)
        return; // a measure without this one is as good
    const auto now = std::chrono::steady_clock::now();
    // Candidates begun before the count last changed are not the new count's:
    // the measure starts once they are done.
    if (IN_q->window_skip > 0) {
        if (--IN_q->window_skip == 0)
            IN_q->window_start = now;
        return;
    }
    if (IN_busy < k_fast_seconds)
        ++IN_q->window_quick;
    if (++IN_q->window_done < read_policy_window(&IN_q->policy))
        return;
    const int before = IN_q->allowed.load();
    const int next =
        read_policy_step(&IN_q->policy, std::chrono::duration<double>(now - IN_q->window_start).count(),
                         IN_q->window_done, IN_q->window_quick);
    if (IN_q->policy.settled == 1)
        IN_q->measuring.store(false, std::memory_order_relaxed);
    IN_q->window_start = now;
    IN_q->window_done = 0;
    IN_q->window_quick = 0;
    IN_q->window_skip = before;
    if (next == k_one_thread) {
        // What is queued already is handled one at a time, in order, as the
        // walk's thread will go on.
        IN_q->allowed.store(1);
        IN_q->one_thread.store(true);
        return;
    }
    if (IN_q->policy.fast_storage == 1)
        IN_q->fast_storage.store(true);
    if (next > IN_q->allowed.load()) {
        IN_q->allowed.exchange(next); // before wake_all's load of the sleepers: see hand_back
        wake_all(IN_q);
    } else {
        IN_q->allowed.store(next);
    }
}

// What a worker waits for: a candidate, or a range of a large file, that it
// may take within the policy's count; or the end.
static bool worth_waking(const work_queue* IN_q)
{
    return IN_q->active.load() < IN_q->allowed.load() &&
           (IN_q->claimed.load() < IN_q->published.load() || IN_q->jobs_with_ranges.load() > 0 ||
            (IN_q->ahead != nullptr && ahead_waiting(IN_q->ahead)));
}

void work(work_queue* IN_q)
{
    worker_state w;
    for (;;) {
        std::uint64_t s = IN_q->claimed.load();
        if (s < IN_q->published.load() && take_permit(IN_q)) {
            if (IN_q->claimed.compare_exchange_weak(s, s + 1))
                handle(IN_q, &w, s);
            return_permit(IN_q);
            continue;
        }
        // A directory read ahead of the walk counts as a reader too.
        if (IN_q->ahead != nullptr && ahead_waiting(IN_q->ahead) && take_permit(IN_q)) {
            const bool read = ahead_read_one(IN_q->ahead);
            return_permit(IN_q);
            if (read)
                continue;
        }
        if (IN_q->jobs_with_ranges.load() > 0 && help(IN_q, &w))
            continue;
        bool more = false;
        IN_q->spinning.fetch_add(1);
        for (int spin = 0; spin < k_spins && !more && !IN_q->quit.load(); ++spin) {
            cpu_relax();
            more = worth_waking(IN_q);
        }
        IN_q->spinning.fetch_sub(1);
        if (more)
            continue;
        std::unique_lock<std::mutex> guard(IN_q->lock);
        IN_q->sleepers.fetch_add(1);
        while (!IN_q->stopping && !worth_waking(IN_q)) {
            IN_q->work.wait(guard);
            IN_q->waking.store(false);
        }
        IN_q->sleepers.fetch_sub(1);
        if (IN_q->stopping && IN_q->claimed.load() >= IN_q->published.load())
            return;
    }
}

// Starts up to IN_count more workers. Returns how many started.
int add_workers(work_queue* IN_q, int IN_count)
{
    int started = 0;
    for (; started < IN_count && IN_q->workers < IN_q->max_workers; ++started) {
        try {
            IN_q->threads.emplace_back(work, IN_q);
        } catch (...) {
            break; // fewer workers: still correct
        }
        ++IN_q->workers;
    }
    return started;
}

void grow_when_waiting(work_queue* IN_q)
{
    if (!IN_q->fast_storage.load()) {
        const int wanted = IN_q->allowed.load();
        if (wanted > IN_q->workers && IN_q->published.load() > IN_q->claimed.load())
            add_workers(IN_q, wanted - IN_q->workers);
        return;
    }
    // Storage that serves a file in microseconds may still serve many at once
    // better than few (an SSD or a virtual disk, cold): while the processors
    // are mostly idle and candidates wait for workers that are all busy, the
    // workers are held up by their reads, and more of them are let in.
    const auto now = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(now - IN_q->last_wall).count();
    if (wall < 0.005 || IN_q->workers >= IN_q->max_workers)
        return;
    const double cpu = process_cpu_seconds();
    const double busy = (cpu - IN_q->last_cpu) / (wall * IN_q->cpus);
    IN_q->last_wall = now;
    IN_q->last_cpu = cpu;
    // Workers idle while candidates wait are held up by the walk, not by
    // their reads: more of them would only wait too.
    if (cpu >= 0 && busy < 0.5 && IN_q->published.load() > IN_q->claimed.load() &&
        IN_q->sleepers.load() == 0 && IN_q->spinning.load() == 0 && add_workers(IN_q, IN_q->cpus) > 0) {
        IN_q->allowed.exchange(IN_q->workers); // before wake_all's load of the sleepers: see hand_back
        wake_all(IN_q);
    }
}
