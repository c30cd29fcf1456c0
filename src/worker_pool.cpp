#include "worker_pool.h"

#include "range_share.h"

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

// Returns the directory of IN_item open in this worker's table, checked to be
// the one the walk listed, or null when it cannot be opened so.
const dir_listing* worker_dir(worker_state* IN_w, const queue_item& IN_item)
{
    worker_state::held_dir* oldest = &IN_w->dirs[0];
    for (worker_state::held_dir& d : IN_w->dirs) {
        if (d.listing.state != nullptr && d.id == IN_item.dir_id) {
            d.used = ++IN_w->uses;
            return &d.listing;
        }
        if (d.used < oldest->used)
            oldest = &d;
    }
    file_identity id;
    if (dir_open_base(nullptr, IN_item.dir_path->c_str(), &oldest->listing) != dir_open_result::opened ||
        dir_identity(oldest->listing, &id) != 0 || !(id == IN_item.dir_id)) {
        dir_close(&oldest->listing);
        oldest->used = 0;
        return nullptr;
    }
    oldest->id = id;
    oldest->used = ++IN_w->uses;
    return &oldest->listing;
}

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

void work(work_queue* IN_q)
{
    worker_state w;
    w.own_table = thread_own_descriptors() == 1;
    for (;;) {
        std::uint64_t s = IN_q->claimed.load();
        if (s < IN_q->published.load()) {
            if (IN_q->claimed.compare_exchange_weak(s, s + 1))
                handle(IN_q, &w, s);
            continue;
        }
        if (IN_q->jobs_with_ranges.load() > 0 && help(IN_q, &w))
            continue;
        bool more = false;
        IN_q->spinning.fetch_add(1);
        for (int spin = 0; spin < k_spins && !more && !IN_q->quit.load(); ++spin) {
            cpu_relax();
            more = IN_q->claimed.load() < IN_q->published.load();
        }
        IN_q->spinning.fetch_sub(1);
        if (more)
            continue;
        std::unique_lock<std::mutex> guard(IN_q->lock);
        IN_q->sleepers.fetch_add(1);
        while (!IN_q->stopping && IN_q->claimed.load() >= IN_q->published.load() &&
               IN_q->jobs_with_ranges.load() == 0) {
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

// When the processors stay mostly idle while candidates wait, their reads
// wait on storage: more of them in flight at once then finish sooner.
void grow_when_waiting(work_queue* IN_q)
{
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
    if (cpu >= 0 && busy < 0.5 && IN_q->published.load() - IN_q->claimed.load() > 0 &&
        IN_q->sleepers.load() == 0 && IN_q->spinning.load() == 0)
        add_workers(IN_q, IN_q->cpus);
}
