#include "ordered_ring.h"

#include "report.h"
#include "sync.h"

namespace {

// What waits may also be bounded by its size: deep trees have long paths.
constexpr std::size_t k_ring_bytes = std::size_t{1} << 20;
constexpr std::uint64_t k_nobody = ~std::uint64_t{0};

} // namespace

struct ordered_ring {
    std::vector<ring_item> slots;
    std::uint64_t mask = 0;
    void (*printed_to)(void*, std::uint64_t) = nullptr;
    void* printed_arg = nullptr;
    // Each on a cache line of its own: the walk writes the first, workers the
    // second, printers the third.
    alignas(64) std::atomic<std::uint64_t> published{0}; // items [0, published) are filled
    alignas(64) std::atomic<std::uint64_t> taken{0};     // the next item a worker takes
    alignas(64) std::atomic<std::uint64_t> printed{0};   // items [0, printed) are printed
    std::atomic<std::size_t> bytes{0};                   // of the texts and names not yet printed
    vlq_mutex print_lock;                                // held by the one thread printing
    int counted GUARDED_BY(print_lock) = 0;
    vlq_mutex lock; // for the walk's wait
    vlq_cond moved; // the walk's printed count has been reached
    // The count of items printed the walk waits for, if it does: printers
    // wake it once, when that is reached, not at every item.
    std::atomic<std::uint64_t> walk_waits_for{k_nobody};
};

namespace {

// Lets go of what a printed slot holds; a long text is not kept for the next.
void clear_slot(ring_item* IN_item)
{
    IN_item->dir.reset();
    IN_item->prefix.reset();
    IN_item->names.clear();
    IN_item->kinds.clear();
    IN_item->count = 0;
    if (IN_item->result.text.capacity() > 16384)
        std::string().swap(IN_item->result.text);
    if (IN_item->names.capacity() > 16384)
        std::string().swap(IN_item->names);
}

// Prints every item that is done, from the oldest not yet printed on.
void print_done(ordered_ring* IN_ring)
{
    std::uint64_t p = 0;
    {
        vlq_lock guard(IN_ring->print_lock);
        p = IN_ring->printed.load();
        const std::uint64_t before = p;
        for (;;) {
            if (p == IN_ring->published.load())
                break;
            ring_item& item = IN_ring->slots[p & IN_ring->mask];
            if (item.done.load() == 0)
                break;
            report_write(item.result.text);
            IN_ring->counted += item.result.changed;
            IN_ring->bytes.fetch_sub(item.names.size() + (item.dir == nullptr ? item.result.text.size() : 0));
            clear_slot(&item); // its directory may close now
            // Stored before the next item's state is loaded: a worker that
            // finishes it meanwhile sees either this or is seen above; and
            // before what the walk waits for is loaded below, as the walk
            // stores that before it loads this. An exchange, as in
            // ring_done.
            IN_ring->printed.exchange(++p);
        }
        if (p == before)
            return;
    }
    IN_ring->printed_to(IN_ring->printed_arg, p);
    if (p >= IN_ring->walk_waits_for.load()) {
        // Once the walk is either not yet waiting or asleep; it is woken
        // with the lock free, so that it does not wake only to wait for it.
        {
            vlq_lock guard(IN_ring->lock);
        }
        IN_ring->moved.notify_all();
    }
}

// Waits until IN_count items are printed, or until *IN_deadline if given.
// Whoever finishes the oldest item prints it (see ring_done), so the walk
// need only wait.
void wait_printed(ordered_ring* IN_ring, std::uint64_t IN_count,
                  const std::chrono::steady_clock::time_point* IN_deadline = nullptr)
{
    if (IN_ring->printed.load() >= IN_count)
        return;
    vlq_lock guard(IN_ring->lock);
    // Stored before the load below, as a printer stores its count before it
    // loads this: one of the two sees the other.
    IN_ring->walk_waits_for.exchange(IN_count);
    while (IN_ring->printed.load() < IN_count) {
        if (IN_deadline == nullptr) {
            IN_ring->moved.wait(IN_ring->lock);
        } else {
            if (std::chrono::steady_clock::now() >= *IN_deadline)
                break;
            IN_ring->moved.wait_until(IN_ring->lock, *IN_deadline);
        }
    }
    IN_ring->walk_waits_for.store(k_nobody);
}

} // namespace

ordered_ring* ring_start(std::size_t IN_window, void (*IN_printed)(void*, std::uint64_t), void* IN_arg)
{
    std::size_t size = 1;
    while (size < IN_window)
        size *= 2;
    ordered_ring* r = new ordered_ring;
    r->slots = std::vector<ring_item>(size);
    r->mask = size - 1;
    r->printed_to = IN_printed;
    r->printed_arg = IN_arg;
    return r;
}

int ring_stop(ordered_ring* IN_ring)
{
    int counted = 0;
    {
        vlq_lock guard(IN_ring->print_lock);
        counted = IN_ring->counted;
    }
    delete IN_ring;
    return counted;
}

ring_item* ring_next(ordered_ring* IN_ring, std::size_t IN_bytes)
{
    const std::uint64_t s = IN_ring->published.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t p = IN_ring->printed.load();
        if (s - p > IN_ring->mask) {
            // Full: the walk sleeps until an eighth of it is free, not
            // just one slot, so as not to be woken at every item.
            wait_printed(IN_ring, p + (IN_ring->mask + 1 + 7) / 8);
            print_done(IN_ring);
        } else if (IN_ring->bytes.load() + IN_bytes > k_ring_bytes && s > p) {
            ring_print(IN_ring, true);
        } else {
            break;
        }
    }
    IN_ring->bytes.fetch_add(IN_bytes);
    return &IN_ring->slots[s & IN_ring->mask];
}

std::uint64_t ring_publish(ordered_ring* IN_ring, bool IN_done)
{
    const std::uint64_t s = IN_ring->published.load(std::memory_order_relaxed);
    ring_item& item = IN_ring->slots[s & IN_ring->mask];
    item.done.store(IN_done ? 1 : 0);
    item.tag.store(2 * s + (IN_done ? 0 : 1));
    IN_ring->published.store(s + 1);
    // Report text with nothing before it waiting goes out at once.
    if (IN_done && IN_ring->printed.load() == s)
        print_done(IN_ring);
    return s;
}

bool ring_waiting(const ordered_ring* IN_ring)
{
    return IN_ring->taken.load() < IN_ring->published.load();
}

bool ring_take(ordered_ring* IN_ring, std::uint64_t* IN_seq)
{
    std::uint64_t s = IN_ring->taken.load();
    for (;;) {
        if (s >= IN_ring->published.load())
            return false;
        if (!IN_ring->taken.compare_exchange_weak(s, s + 1))
            continue;
        // Report text needs no worker: the next item, if any.
        if (IN_ring->slots[s & IN_ring->mask].tag.load() != 2 * s + 1) {
            s = IN_ring->taken.load();
            continue;
        }
        *IN_seq = s;
        return true;
    }
}

ring_item& ring_at(ordered_ring* IN_ring, std::uint64_t IN_seq)
{
    return IN_ring->slots[IN_seq & IN_ring->mask];
}

void ring_done(ordered_ring* IN_ring, std::uint64_t IN_seq)
{
    // An exchange, not a plain store: each side of this hand-over stores,
    // then loads what the other stored, and an emulator may run plain
    // sequentially consistent stores and loads too weakly for that.
    IN_ring->slots[IN_seq & IN_ring->mask].done.exchange(1);
    if (IN_ring->printed.load() == IN_seq)
        print_done(IN_ring);
}

std::size_t ring_print(ordered_ring* IN_ring, bool IN_wait)
{
    const std::uint64_t p = IN_ring->printed.load();
    if (IN_wait && p < IN_ring->published.load())
        wait_printed(IN_ring, p + 1);
    print_done(IN_ring);
    return static_cast<std::size_t>(IN_ring->published.load() - IN_ring->printed.load());
}

std::size_t ring_print_all(ordered_ring* IN_ring, double IN_seconds)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(IN_seconds));
    wait_printed(IN_ring, IN_ring->published.load(), &deadline);
    print_done(IN_ring);
    return static_cast<std::size_t>(IN_ring->published.load() - IN_ring->printed.load());
}

std::uint64_t ring_published(const ordered_ring* IN_ring)
{
    return IN_ring->published.load();
}

std::uint64_t ring_taken(const ordered_ring* IN_ring)
{
    return IN_ring->taken.load();
}
