#include "work_queue.h"

#include <chrono>
#include <cstring>

#include "file_claims.h"
#include "ordered_ring.h"
#include "range_share.h"
#include "read_ahead.h"
#include "read_policy.h"
#include "record_scan.h"
#include "sync.h"
#include "task_pool.h"

struct work_queue {
    walk_mode mode;
    std::size_t chunk = 0;
    ordered_ring* ring = nullptr;
    task_pool* pool = nullptr;
    file_claims* claims = nullptr;
    share_board* share = nullptr;
    read_ahead* ahead = nullptr; // directories to read when nothing else waits; may be null

    // How many may be in hand at once (see read_policy.h), and how many are.
    // What every candidate reads is kept off the lines that workers write at
    // every batch: sharing one, each read would wait for the line to move.
    std::atomic<int> allowed{1};
    std::atomic<bool> one_thread{false};   // the policy wants the walk's thread alone
    std::atomic<bool> fast_storage{false}; // the first measure found storage fast
    std::atomic<bool> measuring{true};     // the policy still wants measures
    alignas(64) std::atomic<int> active{0};
    alignas(64) vlq_mutex policy_lock;
    read_policy policy GUARDED_BY(policy_lock);
    std::chrono::steady_clock::time_point window_start GUARDED_BY(policy_lock);
    long window_skip GUARDED_BY(policy_lock) = 1; // completions still to come before the measure starts
    long window_done GUARDED_BY(policy_lock) = 0;
    long window_quick GUARDED_BY(policy_lock) = 0; // of window_done, those handled in under k_fast_seconds

    // The walk's thread alone: more workers, while their reads wait.
    int max_workers = 0;
    int cpus = 1;
    std::chrono::steady_clock::time_point last_wall;
    double last_running = 0;       // seconds the process's threads have run, when last looked at
    double last_queued = 0;        // and waited for a processor
    double last_idle = 0;          // and the workers were idle
    int held_up = 0;               // looks in a row that found the workers held up by their reads
    long long last_read_bytes = 0; // read from storage, when last looked at
};

namespace {

// What a worker thread owns.
struct worker_state {
    work_queue* queue = nullptr;
    claims_slot* claims = nullptr; // what this thread changed
    scan_scratch scratch;
    std::string path;        // the candidate's full path, made in place
    candidate_result result; // the candidate's, before it joins its batch's
};

// Takes leave to be at a candidate, a directory or a range, when fewer than
// allowed are in hand.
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

// Counts a candidate just handled, in IN_busy seconds, into the read
// policy's measure in progress, and gives the policy each measure once it is
// whole.
void measured(work_queue* IN_q, double IN_busy) EXCLUDES(IN_q->policy_lock)
{
    if (!IN_q->policy_lock.try_lock())
        return; // a measure without this one is as good
    vlq_lock guard(IN_q->policy_lock, std::adopt_lock);
    if (IN_q->policy.settled == 1)
        return;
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
    if (++IN_q->window_done < read_policy_window(&IN_q->policy) ||
        std::chrono::duration<double>(now - IN_q->window_start).count() <
            read_policy_least_seconds(&IN_q->policy))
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
    IN_q->allowed.store(next);
    if (next > before)
        pool_wake(IN_q->pool, next - before);
}

// The work context's calls for a candidate handled by a worker, whose
// worker_state is the context's owner.
int queue_claim(work_context* IN_ctx, const file_identity& IN_id, long IN_links)
{
    return claims_claim(static_cast<worker_state*>(IN_ctx->owner)->queue->claims, IN_ctx->seq,
                        IN_ctx->met_again, IN_id, IN_links);
}

void queue_changed(work_context* IN_ctx, const file_identity& IN_id, long IN_links)
{
    const worker_state* w = static_cast<worker_state*>(IN_ctx->owner);
    claims_changed(w->queue->claims, w->claims, IN_ctx->met_again, IN_id, IN_links);
}

void queue_wait_earlier(work_context* IN_ctx)
{
    claims_wait_earlier(static_cast<worker_state*>(IN_ctx->owner)->queue->claims, IN_ctx->seq);
}

void queue_wait_to_open(work_context* IN_ctx)
{
    claims_wait_to_open(static_cast<worker_state*>(IN_ctx->owner)->queue->claims, IN_ctx->seq,
                        IN_ctx->met_again);
}

void queue_share(work_context* IN_ctx, const open_file& IN_file, std::size_t IN_count, range_fn IN_fn,
                 void* IN_arg, scan_scratch* IN_scratch)
{
    share_run(static_cast<worker_state*>(IN_ctx->owner)->queue->share, IN_file, IN_count, IN_fn, IN_arg,
              IN_scratch);
}

// Handles the batch at IN_seq: every candidate of it, in order.
void handle(work_queue* IN_q, worker_state* IN_w, std::uint64_t IN_seq)
{
    ring_item& item = ring_at(IN_q->ring, IN_seq);
    // The directory the walk listed, open: its entries are opened against it,
    // never found again by a name that may lead elsewhere by now. Every
    // candidate of the batch shares its place in the report: those before it
    // in the batch are done already, on this thread.
    work_context ctx{queue_claim, queue_changed,  queue_wait_earlier, queue_share,
                     IN_w,        IN_seq,         item.met_again,     IN_q->chunk,
                     k_range,     &IN_w->scratch, queue_wait_to_open};
    const char* name = item.names.c_str();
    for (std::size_t i = 0; i < item.count; ++i) {
        IN_w->path.assign(*item.prefix);
        IN_w->path.append(name);
        candidate_result& one = IN_w->result;
        one.text.clear();
        one.changed = 0;
        // Once the policy has settled, nothing is timed: every worker would
        // otherwise meet the others at its lock once a candidate.
        const bool timed = IN_q->measuring.load(std::memory_order_relaxed);
        const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        IN_q->mode.handle(IN_q->mode.state, *item.dir, name, item.kinds[i], IN_w->path.c_str(), &ctx, &one);
        if (timed)
            measured(IN_q, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        item.result.text.append(one.text);
        item.result.changed += one.changed;
        name += std::strlen(name) + 1;
    }
    const int met_again = item.met_again;
    ring_done(IN_q->ring, IN_seq);
    if (met_again != 0)
        claims_settled(IN_q->claims, IN_seq);
}

// What a worker does next: a batch, then a directory ahead of the walk, then
// the ranges of a large file, each within the policy's count.
bool run_one(void* IN_q, void* IN_w)
{
    work_queue* q = static_cast<work_queue*>(IN_q);
    worker_state* w = static_cast<worker_state*>(IN_w);
    if (ring_waiting(q->ring) && take_permit(q)) {
        std::uint64_t s = 0;
        const bool taken = ring_take(q->ring, &s);
        if (taken)
            handle(q, w, s);
        return_permit(q);
        if (taken)
            return true;
    }
    if (q->ahead != nullptr && ahead_waiting(q->ahead) && take_permit(q)) {
        const bool read = ahead_read_one(q->ahead);
        return_permit(q);
        if (read)
            return true;
    }
    if (share_waiting(q->share) && take_permit(q)) {
        const bool helped = share_help(q->share, &w->scratch);
        return_permit(q);
        if (helped)
            return true;
    }
    return false;
}

bool has_work(void* IN_q)
{
    const work_queue* q = static_cast<const work_queue*>(IN_q);
    return q->active.load() < q->allowed.load() &&
           (ring_waiting(q->ring) || (q->ahead != nullptr && ahead_waiting(q->ahead)) ||
            share_waiting(q->share));
}

void* make_worker(void* IN_q)
{
    work_queue* q = static_cast<work_queue*>(IN_q);
    worker_state* w = new worker_state;
    w->queue = q;
    w->claims = claims_join(q->claims);
    return w;
}

void free_worker(void*, void* IN_w)
{
    delete static_cast<worker_state*>(IN_w);
}

void printed_to(void* IN_q, std::uint64_t IN_printed)
{
    claims_printed(static_cast<work_queue*>(IN_q)->claims, IN_printed);
}

void ranges_offered(void* IN_q)
{
    work_queue* q = static_cast<work_queue*>(IN_q);
    pool_wake(q->pool, q->allowed.load() - q->active.load());
}

// More workers, while the policy lets more be in hand than there are; where
// it found storage fast, while the processors are mostly idle and batches
// wait for workers that are all busy.
void grow_when_waiting(work_queue* IN_q)
{
    const int workers = pool_size(IN_q->pool);
    if (!IN_q->fast_storage.load()) {
        const int wanted = IN_q->allowed.load();
        if (wanted > workers && ring_waiting(IN_q->ring))
            pool_add(IN_q->pool, (wanted < IN_q->max_workers ? wanted : IN_q->max_workers) - workers);
        return;
    }
    // Storage that serves a file in microseconds may still serve many at once
    // better than few (an SSD or a virtual disk, cold): while batches wait
    // for workers that are all busy, and those workers spent much of their
    // busy time waiting on their reads (see below), twice in a row, more of
    // them are let in. That is the time busy that is left once running and waiting
    // for a processor are taken out: a machine busy with other work keeps
    // threads from running, not reading. Where the system does not tell
    // those, idle processors could be either, and the workers stay as many
    // as the processors.
    const auto now = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(now - IN_q->last_wall).count();
    if (wall < 0.005 || workers >= IN_q->max_workers)
        return;
    double running = 0, queued = 0;
    const int told = others_schedule(&running, &queued);
    if (told <= 0)
        return;
    const double idle = pool_idle_seconds(IN_q->pool);
    const double whole = wall * told;
    const double busy_time = whole - (idle - IN_q->last_idle);
    const double active = (running - IN_q->last_running + queued - IN_q->last_queued) / busy_time;
    IN_q->last_wall = now;
    IN_q->last_running = running;
    IN_q->last_queued = queued;
    IN_q->last_idle = idle;
    long long read_bytes = IN_q->last_read_bytes; // kept where the system does not tell
    storage_read_bytes(&read_bytes);
    const bool from_storage = read_bytes > IN_q->last_read_bytes;
    IN_q->last_read_bytes = read_bytes;
    // Workers are held up by their reads when they were blocked three
    // quarters of their busy time; where the system tells that files were
    // read from storage meanwhile, when they ran less than 70% of it: each
    // read costs a processor some time too, a virtual disk's most of all.
    const double most_active = from_storage ? 0.7 : 0.25;
    // Workers idle while candidates wait are held up by the walk, not by
    // their reads: more of them would only wait too.
    if (busy_time < 0.5 * whole || active >= most_active || !ring_waiting(IN_q->ring) ||
        pool_sleeping(IN_q->pool) != 0 || pool_looking(IN_q->pool) != 0) {
        IN_q->held_up = 0;
        return;
    }
    // Twice in a row: threads just started run little at first.
    if (++IN_q->held_up < 2)
        return;
    IN_q->held_up = 0;
    const int more = IN_q->cpus < IN_q->max_workers - workers ? IN_q->cpus : IN_q->max_workers - workers;
    if (pool_add(IN_q->pool, more) > 0)
        IN_q->allowed.store(pool_size(IN_q->pool));
}

} // namespace

work_queue* queue_start(const walk_mode& IN_mode, int IN_workers, int IN_max_workers, std::size_t IN_window,
                        std::size_t IN_chunk, read_ahead* IN_ahead)
{
    work_queue* q = new work_queue;
    q->mode = IN_mode;
    q->chunk = IN_chunk;
    q->ahead = IN_ahead;
    q->max_workers = IN_max_workers;
    q->cpus = IN_workers;
    q->claims = claims_start();
    q->share = share_start(ranges_offered, q);
    q->ring = ring_start(IN_window, printed_to, q);
    {
        vlq_lock guard(q->policy_lock);
        read_policy_start(&q->policy, IN_workers, IN_max_workers);
        q->allowed.store(q->policy.now);
        q->window_start = std::chrono::steady_clock::now();
    }
    q->last_wall = std::chrono::steady_clock::now();
    others_schedule(&q->last_running, &q->last_queued);
    storage_read_bytes(&q->last_read_bytes);
    q->pool = pool_start(pool_source{run_one, has_work, make_worker, free_worker, q}, IN_workers);
    if (q->pool == nullptr) {
        ring_stop(q->ring);
        share_stop(q->share);
        claims_stop(q->claims, nullptr);
        delete q;
        return nullptr;
    }
    return q;
}

void queue_text(work_queue* IN_queue, const std::string& IN_text)
{
    ring_item* item = ring_next(IN_queue->ring, IN_text.size());
    item->dir.reset();
    item->count = 0;
    item->result.text = IN_text;
    item->result.changed = 0;
    ring_publish(IN_queue->ring, true);
}

void queue_batch_add(queue_batch* IN_batch, const char* IN_name, const char* IN_kind)
{
    IN_batch->names.append(IN_name);
    IN_batch->names.push_back(0);
    IN_batch->kinds.push_back(IN_kind);
    ++IN_batch->count;
}

void queue_candidates(work_queue* IN_queue, const std::shared_ptr<dir_listing>& IN_dir,
                      const std::shared_ptr<const std::string>& IN_prefix, queue_batch* IN_batch)
{
    ring_item* item = ring_next(IN_queue->ring, IN_batch->names.size());
    item->dir = IN_dir;
    item->prefix = IN_prefix;
    item->names.swap(IN_batch->names);
    item->kinds.swap(IN_batch->kinds);
    item->count = IN_batch->count;
    item->met_again = IN_batch->met_again;
    item->result.text.clear();
    item->result.changed = 0;
    IN_batch->names.clear();
    IN_batch->kinds.clear();
    IN_batch->count = 0;
    IN_batch->met_again = 0;
    if (item->met_again != 0)
        claims_pending(IN_queue->claims, ring_published(IN_queue->ring));
    ring_publish(IN_queue->ring, false);
    // A thread still looking for work finds this batch without a call to
    // wake it: sleepers are woken only for batches more than those look for,
    // and no more than may be in hand at once. Where the policy lets one
    // reader in, the others would wake only to sleep again, at every batch.
    const long waiting = static_cast<long>(ring_published(IN_queue->ring) - ring_taken(IN_queue->ring));
    const long free = IN_queue->allowed.load() - IN_queue->active.load();
    long more = waiting - pool_looking(IN_queue->pool);
    if (more > free)
        more = free;
    if (more > 0)
        pool_wake(IN_queue->pool, static_cast<int>(more));
    grow_when_waiting(IN_queue);
}

void queue_wake(work_queue* IN_queue)
{
    if (IN_queue->ahead != nullptr && ahead_waiting(IN_queue->ahead))
        pool_wake(IN_queue->pool, 1);
}

std::size_t queue_print(work_queue* IN_queue, bool IN_wait)
{
    const std::size_t left = ring_print(IN_queue->ring, IN_wait);
    // The walk waits for the workers: whether they wait on their reads is
    // worth a look meanwhile too.
    if (IN_wait)
        grow_when_waiting(IN_queue);
    return left;
}

bool queue_wants_one_thread(const work_queue* IN_queue)
{
    return IN_queue->one_thread.load(std::memory_order_relaxed);
}

bool queue_storage_fast(const work_queue* IN_queue)
{
    return IN_queue->fast_storage.load(std::memory_order_relaxed);
}

int queue_finish(work_queue* IN_queue, identity_set* IN_changed)
{
    // Woken when all is printed, not at every item; still looking now and
    // then whether the workers wait on their reads.
    while (ring_print_all(IN_queue->ring, 0.01) > 0)
        grow_when_waiting(IN_queue);
    pool_stop(IN_queue->pool);
    const int counted = ring_stop(IN_queue->ring);
    share_stop(IN_queue->share);
    claims_stop(IN_queue->claims, IN_changed);
    delete IN_queue;
    return counted;
}
