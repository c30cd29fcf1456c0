#include "work_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "file_patcher.h"
#include "report.h"

namespace {

constexpr std::uint64_t k_none = std::numeric_limits<std::uint64_t>::max();

// How long an idle worker looks for work before it sleeps, in pauses (some
// tens of microseconds): the walk usually queues more within that time, and
// sleeping and being woken for each candidate would cost more than the wait.
constexpr int k_spins = 4000;

// How much waiting work wakes every sleeping worker at once.
constexpr std::uint64_t k_wake_all = 16;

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

constexpr std::size_t k_changed_shards = 64;

std::size_t shard_of(const file_identity& IN_id)
{
    return static_cast<std::size_t>((IN_id.ino * 0x9E3779B97F4A7C15u + IN_id.dev) >> 58) % k_changed_shards;
}

// Files larger than twice this are shared out in ranges of it.
constexpr std::size_t k_range = std::size_t{4} << 20;

int serial_claim(work_context* IN_ctx, const file_identity& IN_id, long)
{
    return identity_set_contains(*static_cast<identity_set*>(IN_ctx->owner), IN_id);
}

void serial_changed(work_context* IN_ctx, const file_identity& IN_id)
{
    identity_set_insert(static_cast<identity_set*>(IN_ctx->owner), IN_id);
}

} // namespace

void serial_context(work_context* IN_ctx, identity_set* IN_changed)
{
    *IN_ctx =
        work_context{serial_claim, serial_changed, nullptr, nullptr, IN_changed, 0, 0, k_patch_chunk, 0};
}

namespace {

struct queue_item {
    std::shared_ptr<dir_listing> dir; // null: report text
    std::string name, path;
    std::shared_ptr<const std::string> dir_path; // the directory as named from the current one
    file_identity dir_id;
    int bounced = 0; // 1: left for the walk's own thread
    const char* kind = nullptr;
    int met_again = 0;
    candidate_result result;
    std::atomic<int> done{0};
};

// The ranges of one file, offered to workers with nothing else to do.
struct share_job {
    void (*fn)(void*, std::size_t, const open_file&);
    void* arg;
    const open_file* file; // the owner's
    file_identity id;
    const queue_item* item; // its candidate, to open it again in another table
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> exhausted{false}; // every range has been taken
    std::mutex lock;
    std::condition_variable all_done;
    std::size_t finished = 0; // under lock
    int helpers = 0;          // under lock: threads that may still touch the job
};

} // namespace

struct work_queue {
    walk_mode mode;
    std::size_t chunk;
    std::vector<queue_item> ring;
    std::uint64_t mask;
    // Each on a cache line of its own: the walk writes the first, workers the
    // second, and sharing a line would make every write wait on the others.
    alignas(64) std::atomic<std::uint64_t> published{0}; // items [0, published) are filled
    alignas(64) std::atomic<std::uint64_t> claimed{0};   // the next item a worker takes
    alignas(64) std::atomic<std::uint64_t> printed{0}; // items [0, printed) are printed; by the walk's thread
    alignas(64) std::atomic<int> spinning{0};          // idle workers still looking for work
    alignas(64) int counted = 0;
    std::size_t queued_bytes = 0; // of the texts and paths waiting; the walk's thread alone
    std::vector<std::thread> threads;

    std::mutex lock;               // for the waits below and `jobs`
    std::condition_variable work;  // workers wait for items, ranges or the end
    std::condition_variable head;  // the walk's thread waits for the oldest item
    std::condition_variable order; // a candidate waits for earlier ones
    int workers = 0;               // started so far; the walk's thread alone
    int max_workers = 0;           // what the descriptors allow
    int cpus = 1;                  // the processors the workers may use
    std::chrono::steady_clock::time_point last_wall;
    double last_cpu = 0;
    std::atomic<int> sleepers{0};
    std::atomic<int> order_waiters{0};
    std::atomic<std::uint64_t> head_wanted{k_none};
    bool stopping = false;         // under lock
    std::atomic<bool> quit{false}; // the same, for spinning workers
    std::vector<share_job*> jobs;
    std::atomic<int> jobs_with_ranges{0}; // jobs some range of which no thread has taken yet

    // Files met again: the first name in report order decides their fate.
    std::mutex claims;
    // The files changed so far, in shards that workers seldom contend for.
    struct changed_shard {
        std::mutex lock;
        identity_set files;
    };
    changed_shard changed[k_changed_shards];
    std::set<std::uint64_t> pending_met_again;
    std::atomic<std::uint64_t> first_pending_met_again{k_none};
    std::atomic<std::uint64_t> first_met_again{k_none}; // the first ever queued
};

namespace {

// What a worker with a table of descriptors of its own keeps: the directories
// of its latest candidates, opened again by their names in its table.
struct worker_state {
    bool own_table = false;
    struct held_dir {
        file_identity id;
        dir_listing listing;
        std::uint64_t used = 0;
    };
    held_dir dirs[4];
    std::uint64_t uses = 0;
    const share_job* unusable = nullptr; // a job whose file this worker could not open again
};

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

// Waits until IN_value reaches IN_at_least.
void wait_until(work_queue* IN_q, const std::atomic<std::uint64_t>& IN_value, std::uint64_t IN_at_least)
{
    if (IN_value.load() >= IN_at_least)
        return;
    std::unique_lock<std::mutex> guard(IN_q->lock);
    IN_q->order_waiters.fetch_add(1);
    while (IN_value.load() < IN_at_least)
        IN_q->order.wait(guard);
    IN_q->order_waiters.fetch_sub(1);
}

void wake_order(work_queue* IN_q)
{
    if (IN_q->order_waiters.load() > 0) {
        std::lock_guard<std::mutex> guard(IN_q->lock);
        IN_q->order.notify_all();
    }
}

// A file met again may only be decided on once every earlier candidate that
// could be another name of it is done; a file with one name, met the first
// time, only waits for the earlier candidates that were met again.
int queue_claim(work_context* IN_ctx, const file_identity& IN_id, long IN_links)
{
    work_queue* q = static_cast<work_queue*>(IN_ctx->owner);
    const std::uint64_t s = IN_ctx->seq;
    if (IN_ctx->met_again != 0 || IN_links > 1) {
        wait_until(q, q->printed, s);
    } else {
        if (q->first_met_again.load() > s)
            return 0;
        wait_until(q, q->first_pending_met_again, s);
    }
    work_queue::changed_shard& shard = q->changed[shard_of(IN_id)];
    std::lock_guard<std::mutex> guard(shard.lock);
    return identity_set_contains(shard.files, IN_id);
}

void queue_wait_earlier(work_context* IN_ctx)
{
    work_queue* q = static_cast<work_queue*>(IN_ctx->owner);
    wait_until(q, q->printed, IN_ctx->seq);
}

void queue_changed(work_context* IN_ctx, const file_identity& IN_id)
{
    work_queue* q = static_cast<work_queue*>(IN_ctx->owner);
    work_queue::changed_shard& shard = q->changed[shard_of(IN_id)];
    std::lock_guard<std::mutex> guard(shard.lock);
    identity_set_insert(&shard.files, IN_id);
}

// Runs the job's ranges on IN_file until none is left. Returns how many this
// thread ran.
std::size_t run_ranges(work_queue* IN_q, share_job* IN_job, const open_file& IN_file)
{
    std::size_t ran = 0;
    for (std::size_t i = IN_job->next.fetch_add(1); i < IN_job->count; i = IN_job->next.fetch_add(1)) {
        IN_job->fn(IN_job->arg, i, IN_file);
        ++ran;
    }
    // The first to find none left says so: idle workers then stop looking.
    if (!IN_job->exhausted.exchange(true))
        IN_q->jobs_with_ranges.fetch_sub(1);
    return ran;
}

void queue_share(work_context* IN_ctx, const open_file& IN_file, const file_identity& IN_id,
                 std::size_t IN_count, void (*IN_fn)(void*, std::size_t, const open_file&), void* IN_arg)
{
    work_queue* q = static_cast<work_queue*>(IN_ctx->owner);
    share_job job;
    job.fn = IN_fn;
    job.arg = IN_arg;
    job.file = &IN_file;
    job.id = IN_id;
    job.item = &q->ring[IN_ctx->seq & q->mask];
    job.count = IN_count;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        q->jobs.push_back(&job);
        q->jobs_with_ranges.fetch_add(1);
        q->work.notify_all();
    }
    std::size_t ran = run_ranges(q, &job, IN_file);
    {
        std::lock_guard<std::mutex> guard(q->lock);
        for (std::size_t i = 0; i < q->jobs.size(); ++i)
            if (q->jobs[i] == &job) {
                q->jobs.erase(q->jobs.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
    std::unique_lock<std::mutex> guard(job.lock);
    job.finished += ran;
    while (job.finished < job.count || job.helpers > 0)
        job.all_done.wait(guard);
}

// Takes a share of some file's ranges. Returns false when there was none this
// worker could take.
bool help(work_queue* IN_q, worker_state* IN_w)
{
    share_job* job = nullptr;
    {
        std::lock_guard<std::mutex> guard(IN_q->lock);
        for (share_job* j : IN_q->jobs)
            if (j->next.load() < j->count && j != IN_w->unusable) {
                job = j;
                std::lock_guard<std::mutex> job_guard(job->lock);
                ++job->helpers;
                break;
            }
    }
    if (job == nullptr)
        return false;
    // In a table of its own, the worker opens the file again by its names;
    // when that is not the same file, it leaves the ranges to the others.
    open_file mine;
    const open_file* file = job->file;
    bool usable = true;
    if (IN_w->own_table) {
        const dir_listing* dir = worker_dir(IN_w, *job->item);
        file_status status;
        usable = dir != nullptr && file_open_rw(dir, job->item->name.c_str(), &mine) == 0 &&
                 file_stat(mine, &status) == 0 && status.id == job->id;
        file = &mine;
    }
    std::size_t ran = usable ? run_ranges(IN_q, job, *file) : 0;
    mine.close();
    if (!usable)
        IN_w->unusable = job; // not to be tried again
    std::lock_guard<std::mutex> guard(job->lock);
    job->finished += ran;
    --job->helpers;
    job->all_done.notify_all();
    return usable;
}

// Hands the slot IN_seq back to the walk, which may be waiting for it: from
// now on nothing of it is read. The lock makes sure that a walk which has
// just found it not done is already asleep when it is woken.
void hand_back(work_queue* IN_q, queue_item* IN_item, std::uint64_t IN_seq)
{
    IN_item->done.store(1);
    if (IN_q->head_wanted.load() == IN_seq) {
        std::lock_guard<std::mutex> guard(IN_q->lock);
        IN_q->head.notify_one();
    }
}

void handle(work_queue* IN_q, worker_state* IN_w, std::uint64_t IN_seq)
{
    queue_item& item = IN_q->ring[IN_seq & IN_q->mask];
    if (item.dir == nullptr) {
        // Report text: the slot is handed back only now, so that the walk
        // never fills it again while a worker may still look at it.
        hand_back(IN_q, &item, IN_seq);
        return;
    }
    work_context ctx{queue_claim, queue_changed,  queue_wait_earlier, queue_share, IN_q,
                     IN_seq,      item.met_again, IN_q->chunk,        k_range};
    const dir_listing* dir = item.dir.get();
    if (IN_w->own_table && (dir = worker_dir(IN_w, item)) == nullptr) {
        // Not the directory the walk listed any more, by its names: the
        // walk's own thread, which holds it open, handles the candidate.
        item.bounced = 1;
    } else {
        IN_q->mode.handle(IN_q->mode.state, *dir, item.name.c_str(), item.kind, item.path.c_str(), &ctx,
                          &item.result);
    }
    const int met_again = item.met_again;
    if (met_again != 0) {
        std::lock_guard<std::mutex> guard(IN_q->claims);
        IN_q->pending_met_again.erase(IN_seq);
        IN_q->first_pending_met_again.store(
            IN_q->pending_met_again.empty() ? k_none : *IN_q->pending_met_again.begin());
    }
    hand_back(IN_q, &item, IN_seq);
    if (met_again != 0)
        wake_order(IN_q);
}

void wake_one(work_queue* IN_q)
{
    std::lock_guard<std::mutex> guard(IN_q->lock);
    IN_q->work.notify_one();
}

void wake_all(work_queue* IN_q)
{
    if (IN_q->sleepers.load() > 0) {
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
               IN_q->jobs_with_ranges.load() == 0)
            IN_q->work.wait(guard);
        IN_q->sleepers.fetch_sub(1);
        if (IN_q->stopping && IN_q->claimed.load() >= IN_q->published.load())
            return;
    }
}

// What waits may also be bounded by its size: deep trees have long paths.
constexpr std::size_t k_queue_bytes = std::size_t{1} << 20;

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
    if (cpu >= 0 && busy < 0.5 && IN_q->published.load() - IN_q->claimed.load() > 0)
        add_workers(IN_q, IN_q->cpus);
}

// Makes room for the next item, of IN_bytes, then returns its slot.
queue_item& next_slot(work_queue* IN_q, std::size_t IN_bytes)
{
    const std::uint64_t s = IN_q->published.load(std::memory_order_relaxed);
    while (
        s - IN_q->printed.load(std::memory_order_relaxed) > IN_q->mask ||
        (IN_q->queued_bytes + IN_bytes > k_queue_bytes && s > IN_q->printed.load(std::memory_order_relaxed)))
        queue_print(IN_q, true);
    IN_q->queued_bytes += IN_bytes;
    return IN_q->ring[s & IN_q->mask];
}

// Lets go of what a printed slot holds; a long text is not kept for the next.
void clear_slot(queue_item* IN_item)
{
    IN_item->dir.reset();
    IN_item->dir_path.reset();
    if (IN_item->result.text.capacity() > 4096)
        std::string().swap(IN_item->result.text);
    if (IN_item->path.capacity() > 4096)
        std::string().swap(IN_item->path);
}

void publish(work_queue* IN_q)
{
    const std::uint64_t end = IN_q->published.fetch_add(1) + 1;
    // Waking a sleeper costs a system call: the walk makes it only when every
    // worker sleeps, or for all of them at once when much is waiting; workers
    // that take work wake the others as it grows.
    const int sleepers = IN_q->sleepers.load();
    if (sleepers > 0) {
        if (end - IN_q->claimed.load() >= k_wake_all)
            wake_all(IN_q);
        else if (sleepers == IN_q->workers && IN_q->spinning.load() == 0)
            wake_one(IN_q);
    }
    // Printing reads what workers wrote: done in batches, it costs less.
    if ((end & 31) == 0)
        queue_print(IN_q, false);
    if ((end & 255) == 0)
        grow_when_waiting(IN_q);
}

} // namespace

work_queue* queue_start(const walk_mode& IN_mode, int IN_workers, int IN_max_workers, std::size_t IN_window,
                        std::size_t IN_chunk)
{
    std::size_t size = 1;
    while (size < IN_window)
        size *= 2;
    work_queue* q = new work_queue;
    q->mode = IN_mode;
    q->chunk = IN_chunk;
    q->ring = std::vector<queue_item>(size);
    q->mask = size - 1;
    q->max_workers = IN_max_workers;
    q->cpus = IN_workers;
    add_workers(q, IN_workers);
    q->last_wall = std::chrono::steady_clock::now();
    q->last_cpu = process_cpu_seconds();
    if (q->threads.empty()) {
        delete q;
        return nullptr;
    }
    return q;
}

void queue_wake(work_queue* IN_queue)
{
    if (IN_queue->published.load() > IN_queue->claimed.load())
        wake_all(IN_queue);
}

void queue_text(work_queue* IN_queue, const std::string& IN_text)
{
    // Nothing before it is waiting: it can go out at once.
    if (IN_queue->printed.load(std::memory_order_relaxed) ==
        IN_queue->published.load(std::memory_order_relaxed)) {
        report_write(IN_text);
        return;
    }
    queue_item& item = next_slot(IN_queue, IN_text.size());
    item.dir.reset();
    item.result.text = IN_text;
    item.result.changed = 0;
    item.done.store(0);
    publish(IN_queue);
}

void queue_candidate(work_queue* IN_queue, const std::shared_ptr<dir_listing>& IN_dir,
                     const std::shared_ptr<const std::string>& IN_dir_path, const file_identity& IN_dir_id,
                     const char* IN_name, const char* IN_kind, const std::string& IN_path, int IN_met_again)
{
    queue_item& item = next_slot(IN_queue, IN_path.size());
    item.dir = IN_dir;
    item.dir_path = IN_dir_path;
    item.dir_id = IN_dir_id;
    item.name = IN_name;
    item.path = IN_path;
    item.kind = IN_kind;
    item.met_again = IN_met_again;
    item.result.text.clear();
    item.result.changed = 0;
    item.done.store(0);
    if (IN_met_again != 0) {
        const std::uint64_t s = IN_queue->published.load(std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(IN_queue->claims);
        IN_queue->pending_met_again.insert(s);
        IN_queue->first_pending_met_again.store(*IN_queue->pending_met_again.begin());
        if (IN_queue->first_met_again.load() == k_none)
            IN_queue->first_met_again.store(s);
    }
    publish(IN_queue);
}

std::size_t queue_print(work_queue* IN_queue, bool IN_wait)
{
    work_queue* q = IN_queue;
    std::uint64_t p = q->printed.load(std::memory_order_relaxed);
    const std::uint64_t end = q->published.load(std::memory_order_relaxed);
    if (IN_wait && p < end && q->ring[p & q->mask].done.load() == 0) {
        wake_all(q);
        std::unique_lock<std::mutex> guard(q->lock);
        q->head_wanted.store(p);
        while (q->ring[p & q->mask].done.load() == 0)
            q->head.wait(guard);
        q->head_wanted.store(k_none);
    }
    const std::uint64_t before = p;
    while (p < end && q->ring[p & q->mask].done.load(std::memory_order_acquire) != 0) {
        queue_item& item = q->ring[p & q->mask];
        if (item.bounced != 0) {
            // Every earlier candidate is done: it is its turn on this thread,
            // and those waiting for it to come must see so first.
            q->printed.store(p);
            wake_order(q);
            work_context ctx{queue_claim, queue_changed,  queue_wait_earlier, nullptr, q,
                             p,           item.met_again, q->chunk,           0};
            q->mode.handle(q->mode.state, *item.dir, item.name.c_str(), item.kind, item.path.c_str(), &ctx,
                           &item.result);
            item.bounced = 0;
        }
        report_write(item.result.text);
        if (item.dir != nullptr) {
            q->counted += item.result.changed;
            q->queued_bytes -= item.path.size();
        } else {
            q->queued_bytes -= item.result.text.size();
        }
        clear_slot(&item); // its directory may close now
        ++p;
    }
    if (p != before) {
        q->printed.store(p);
        wake_order(q);
    }
    return static_cast<std::size_t>(end - p);
}

int queue_finish(work_queue* IN_queue)
{
    while (queue_print(IN_queue, true) > 0) {
    }
    {
        std::lock_guard<std::mutex> guard(IN_queue->lock);
        IN_queue->stopping = true;
        IN_queue->quit.store(true);
        IN_queue->work.notify_all();
    }
    for (std::thread& t : IN_queue->threads)
        t.join();
    int counted = IN_queue->counted;
    delete IN_queue;
    return counted;
}
