#include "work_queue.h"

#include <cstring>

#include "file_claims.h"
#include "read_ahead.h"
#include "range_share.h"
#include "report.h"
#include "work_queue_state.h"
#include "worker_pool.h"

namespace {

// Hands the slot IN_seq back to the walk, which may be waiting for it: from
// now on nothing of it is read. The lock makes sure that a walk which has
// just found it not done is already asleep when it is woken.
void hand_back(work_queue* IN_q, queue_item* IN_item, std::uint64_t IN_seq)
{
    // Each side of this hand-over stores, then loads what the other stored:
    // an exchange, not a plain store, keeps the two in order even where an
    // emulator runs plain sequentially consistent stores and loads too weakly.
    IN_item->done.exchange(1);
    if (IN_q->head_wanted.load() == IN_seq) {
        std::lock_guard<std::mutex> guard(IN_q->lock);
        IN_q->head.notify_one();
    }
}

} // namespace

void handle(work_queue* IN_q, worker_state* IN_w, std::uint64_t IN_seq)
{
    queue_item& item = IN_q->ring[IN_seq & IN_q->mask];
    if (item.dir == nullptr) {
        // Report text: the slot is handed back only now, so that the walk
        // never fills it again while a worker may still look at it.
        hand_back(IN_q, &item, IN_seq);
        return;
    }
    // The directory the walk listed, open: its entries are opened against it,
    // never found again by a name that may lead elsewhere by now. Every
    // candidate of the batch shares its place in the report: those before it
    // in the batch are done already, on this thread.
    work_context ctx{queue_claim, queue_changed,  queue_wait_earlier, queue_share, IN_q,
                     IN_seq,      item.met_again, IN_q->chunk,        k_range,     &IN_w->scratch};
    const char* name = item.names.c_str();
    for (std::size_t i = 0; i < item.count; ++i) {
        IN_w->path.assign(*item.prefix);
        IN_w->path.append(name);
        candidate_result& one = IN_w->result;
        one.text.clear();
        one.changed = 0;
        const bool timed = IN_q->measuring.load(std::memory_order_relaxed);
        const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        IN_q->mode.handle(IN_q->mode.state, *item.dir, name, item.kinds[i], IN_w->path.c_str(), &ctx, &one);
        if (timed)
            candidate_measured(IN_q,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        item.result.text.append(one.text);
        item.result.changed += one.changed;
        name += std::strlen(name) + 1;
    }
    const int met_again = item.met_again;
    if (met_again != 0)
        claim_settled(IN_q, IN_seq);
    hand_back(IN_q, &item, IN_seq);
    if (met_again != 0)
        wake_order(IN_q);
}

namespace {

// How much waiting work wakes every sleeping worker at once.
constexpr std::uint64_t k_wake_all = 16;

// What waits may also be bounded by its size: deep trees have long paths.
constexpr std::size_t k_queue_bytes = std::size_t{1} << 20;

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
    IN_item->prefix.reset();
    if (IN_item->result.text.capacity() > 16384)
        std::string().swap(IN_item->result.text);
    if (IN_item->names.capacity() > 16384)
        std::string().swap(IN_item->names);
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
                        std::size_t IN_chunk, read_ahead* IN_ahead)
{
    std::size_t size = 1;
    while (size < IN_window)
        size *= 2;
    work_queue* q = new work_queue;
    q->mode = IN_mode;
    q->ahead = IN_ahead;
    q->chunk = IN_chunk;
    q->ring = std::vector<queue_item>(size);
    q->mask = size - 1;
    q->max_workers = IN_max_workers;
    q->cpus = IN_workers;
    read_policy_start(&q->policy, IN_workers, IN_max_workers);
    q->allowed.store(q->policy.now);
    q->window_start = std::chrono::steady_clock::now();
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
    if (IN_queue->published.load() > IN_queue->claimed.load() ||
        (IN_queue->ahead != nullptr && ahead_waiting(IN_queue->ahead)))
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

void queue_batch_add(queue_batch* IN_batch, const char* IN_name, const char* IN_kind)
{
    IN_batch->names.append(IN_name);
    IN_batch->names.push_back('\0');
    IN_batch->kinds.push_back(IN_kind);
    ++IN_batch->count;
}

void queue_candidates(work_queue* IN_queue, const std::shared_ptr<dir_listing>& IN_dir,
                      const std::shared_ptr<const std::string>& IN_prefix, queue_batch* IN_batch)
{
    queue_item& item = next_slot(IN_queue, IN_batch->names.size());
    item.dir = IN_dir;
    item.prefix = IN_prefix;
    item.names.swap(IN_batch->names);
    item.kinds.swap(IN_batch->kinds);
    item.count = IN_batch->count;
    item.met_again = IN_batch->met_again;
    item.result.text.clear();
    item.result.changed = 0;
    item.done.store(0);
    IN_batch->names.clear();
    IN_batch->kinds.clear();
    IN_batch->count = 0;
    IN_batch->met_again = 0;
    if (item.met_again != 0)
        claim_pending(IN_queue, IN_queue->published.load(std::memory_order_relaxed));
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
        q->head_wanted.exchange(p); // see hand_back
        while (q->ring[p & q->mask].done.load() == 0)
            q->head.wait(guard);
        q->head_wanted.store(k_none);
    }
    const std::uint64_t before = p;
    while (p < end && q->ring[p & q->mask].done.load(std::memory_order_acquire) != 0) {
        queue_item& item = q->ring[p & q->mask];
        report_write(item.result.text);
        if (item.dir != nullptr) {
            q->counted += item.result.changed;
            q->queued_bytes -= item.names.size();
        } else {
            q->queued_bytes -= item.result.text.size();
        }
        clear_slot(&item); // its directory may close now
        ++p;
    }
    if (p != before) {
        q->printed.exchange(p);
        wake_order(q);
    }
    return static_cast<std::size_t>(end - p);
}

bool queue_wants_one_thread(const work_queue* IN_queue)
{
    return IN_queue->one_thread.load(std::memory_order_relaxed);
}

int queue_finish(work_queue* IN_queue, identity_set* IN_changed)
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
    if (IN_changed != nullptr)
        for (const work_queue::changed_shard& shard : IN_queue->changed)
            for (std::size_t i = 0; i < shard.files.slots.size(); ++i)
                if (shard.files.used[i] != 0)
                    identity_set_insert(IN_changed, shard.files.slots[i]);
    int counted = IN_queue->counted;
    delete IN_queue;
    return counted;
}
