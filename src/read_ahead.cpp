#include "read_ahead.h"

#include <atomic>

#include "sync.h"

namespace {

enum : int {
    k_left = 0,    // not to be read ahead: the walk reads it when it comes
    k_waiting = 1, // to be read by a worker
    k_reading = 2, // a worker is at it
    k_read = 3,    // read, waiting for the walk
    k_taken = 4,   // the walk's
    k_dropped = 5, // not to be entered
};

struct nearer_first {
    bool operator()(const ahead_dir* IN_a, const ahead_dir* IN_b) const
    {
        return place_before(IN_a->key.get(), IN_b->key.get());
    }
};

} // namespace

std::shared_ptr<const ahead_place> place_below(const std::shared_ptr<const ahead_place>& IN_up,
                                               std::uint32_t IN_index)
{
    auto p = std::make_shared<ahead_place>();
    p->up = IN_up;
    p->index = IN_index;
    p->depth = IN_up == nullptr ? 1 : IN_up->depth + 1;
    return p;
}

ahead_place::~ahead_place()
{
    std::shared_ptr<const ahead_place> next = std::move(up);
    // Held by no one else, nobody can take another hold of it meanwhile.
    while (next != nullptr && next.use_count() == 1)
        next = std::move(const_cast<ahead_place&>(*next).up);
}

bool place_before(const ahead_place* IN_a, const ahead_place* IN_b)
{
    const std::uint32_t da = IN_a == nullptr ? 0 : IN_a->depth;
    const std::uint32_t db = IN_b == nullptr ? 0 : IN_b->depth;
    const ahead_place* x = IN_a;
    const ahead_place* y = IN_b;
    for (std::uint32_t d = da; d > db; --d)
        x = x->up.get();
    for (std::uint32_t d = db; d > da; --d)
        y = y->up.get();
    // Up to where both share their levels; the highest level where they
    // differ decides. A place made again for the same directory is equal to
    // the first, level by level, though not shared with it.
    int verdict = 0;
    while (x != y) {
        if (x->index != y->index)
            verdict = x->index < y->index ? -1 : 1;
        x = x->up.get();
        y = y->up.get();
    }
    return verdict != 0 ? verdict < 0 : da < db;
}

struct read_ahead {
    bool look = false;
    int most_open = 0;
    std::shared_ptr<dir_listing> (*make)(void*) = nullptr;
    void* make_arg = nullptr;
    vlq_mutex lock;
    vlq_cond read; // a directory the walk waits for has been read
    std::set<ahead_dir*, nearer_first> waiting GUARDED_BY(lock); // each held by its parent's children
    std::atomic<int> open{0};          // written under lock: read or being read, not yet the walk's
    std::atomic<int> waiting_count{0}; // written under lock
    std::atomic<bool> picking{false};  // a worker is picking the next to read
    bool walk_waits GUARDED_BY(lock) = false;
};

namespace {

// The nodes for the subdirectories of IN_node, just read: those that are no
// links are to be read ahead, unless IN_wait is false (its listing is gone).
// Made before the lock is taken: nothing else sees them until offered.
std::vector<std::shared_ptr<ahead_dir>> make_children(const std::shared_ptr<ahead_dir>& IN_node, bool IN_wait)
{
    const read_dir& dir = IN_node->dir;
    std::vector<std::shared_ptr<ahead_dir>> children(dir.dirs.size());
    for (std::size_t i = 0; i < dir.dirs.size(); ++i) {
        const read_entry& e = dir.entries[dir.dirs[i].entry];
        if (e.is_link)
            continue;
        auto child = std::make_shared<ahead_dir>();
        child->key = place_below(IN_node->key, static_cast<std::uint32_t>(i));
        child->name = dir.name_of(e);
        child->parent = IN_node;
        child->state = IN_wait ? k_waiting : k_left;
        children[i] = std::move(child);
    }
    return children;
}

// Gives IN_node its IN_children, those to be read ahead now waiting to be.
// Under the lock.
void offer_children(read_ahead* IN_ahead, ahead_dir* IN_node,
                    std::vector<std::shared_ptr<ahead_dir>>* IN_children) REQUIRES(IN_ahead->lock)
{
    IN_node->children.swap(*IN_children);
    for (const auto& child : IN_node->children)
        if (child != nullptr && child->state == k_waiting)
            IN_ahead->waiting.insert(child.get());
    IN_ahead->waiting_count.store(static_cast<int>(IN_ahead->waiting.size()));
}

// Drops IN_node and everything read or waiting below it. Under the lock.
void drop(read_ahead* IN_ahead, ahead_dir* IN_node) REQUIRES(IN_ahead->lock)
{
    if (IN_node == nullptr)
        return;
    switch (IN_node->state) {
    case k_waiting:
        IN_ahead->waiting.erase(IN_node);
        break;
    case k_read:
        --IN_ahead->open;
        break;
    default:
        break;
    }
    const bool reading = IN_node->state == k_reading;
    IN_node->state = k_dropped;
    if (reading)
        return; // its reader drops the rest
    IN_node->dir.listing.reset();
    for (const auto& child : IN_node->children)
        drop(IN_ahead, child.get());
    IN_node->children.clear();
    IN_ahead->waiting_count.store(static_cast<int>(IN_ahead->waiting.size()));
}

// Reads IN_node's directory, whose parent's listing is IN_parent, on this thread.
void read_now(read_ahead* IN_ahead, ahead_dir* IN_node, const std::shared_ptr<dir_listing>& IN_parent)
{
    read_directory(IN_parent.get(), IN_node->name.c_str(), IN_ahead->make(IN_ahead->make_arg), IN_ahead->look,
                   &IN_node->dir);
}

} // namespace

read_ahead* ahead_start(bool IN_look, int IN_most_open, std::shared_ptr<dir_listing> (*IN_make)(void*),
                        void* IN_arg)
{
    read_ahead* a = new read_ahead;
    a->look = IN_look;
    a->most_open = IN_most_open;
    a->make = IN_make;
    a->make_arg = IN_arg;
    return a;
}

void ahead_stop(read_ahead* IN_ahead)
{
    delete IN_ahead;
}

std::shared_ptr<ahead_dir> ahead_read_by_walk(read_ahead* IN_ahead, std::shared_ptr<const ahead_place> IN_key,
                                              read_dir IN_dir)
{
    auto node = std::make_shared<ahead_dir>();
    node->key = std::move(IN_key);
    node->dir = std::move(IN_dir);
    node->state = k_taken;
    auto children = make_children(node, node->dir.opened == dir_open_result::opened);
    vlq_lock guard(IN_ahead->lock);
    offer_children(IN_ahead, node.get(), &children);
    return node;
}

std::shared_ptr<ahead_dir> ahead_take(read_ahead* IN_ahead, const std::shared_ptr<ahead_dir>& IN_parent,
                                      std::uint32_t IN_index)
{
    IN_ahead->lock.lock();
    std::shared_ptr<ahead_dir> node;
    // From now on the walk's frame holds it: its parent lets it go, so that
    // no reading outlives the walk's stay in it.
    if (IN_index < IN_parent->children.size())
        node = std::move(IN_parent->children[IN_index]);
    if (node == nullptr) {
        // A link: nothing of it offered before.
        IN_ahead->lock.unlock();
        return ahead_read_here(IN_ahead, IN_parent, IN_index);
    }
    if (node->state == k_waiting || node->state == k_left) {
        IN_ahead->waiting.erase(node.get());
        IN_ahead->waiting_count.store(static_cast<int>(IN_ahead->waiting.size()));
        node->state = k_taken;
        IN_ahead->lock.unlock();
        read_now(IN_ahead, node.get(), IN_parent->dir.listing);
        auto children = make_children(node, node->dir.opened == dir_open_result::opened);
        vlq_lock guard(IN_ahead->lock);
        offer_children(IN_ahead, node.get(), &children);
        return node;
    }
    while (node->state == k_reading) {
        IN_ahead->walk_waits = true;
        IN_ahead->read.wait(IN_ahead->lock);
    }
    IN_ahead->walk_waits = false;
    if (node->state == k_read)
        --IN_ahead->open;
    node->state = k_taken;
    IN_ahead->lock.unlock();
    return node;
}

std::shared_ptr<ahead_dir> ahead_read_here(read_ahead* IN_ahead, const std::shared_ptr<ahead_dir>& IN_parent,
                                           std::uint32_t IN_index)
{
    const read_dir& dir = IN_parent->dir;
    read_dir own;
    read_directory(dir.listing.get(), dir.name_of(dir.entries[dir.dirs[IN_index].entry]),
                   IN_ahead->make(IN_ahead->make_arg), IN_ahead->look, &own);
    return ahead_read_by_walk(IN_ahead, place_below(IN_parent->key, IN_index), std::move(own));
}

void ahead_reopened(read_ahead* IN_ahead, ahead_dir* IN_node, std::shared_ptr<dir_listing> IN_listing)
{
    vlq_lock guard(IN_ahead->lock);
    IN_node->dir.listing = std::move(IN_listing);
}

void ahead_close(read_ahead* IN_ahead, ahead_dir* IN_node)
{
    vlq_lock guard(IN_ahead->lock);
    IN_node->dir.listing.reset();
    for (const auto& child : IN_node->children)
        if (child != nullptr && child->state == k_waiting) {
            IN_ahead->waiting.erase(child.get());
            child->state = k_left;
        }
    IN_ahead->waiting_count.store(static_cast<int>(IN_ahead->waiting.size()));
}

void ahead_drop(read_ahead* IN_ahead, const std::shared_ptr<ahead_dir>& IN_parent, std::uint32_t IN_index)
{
    if (IN_index >= IN_parent->children.size())
        return;
    vlq_lock guard(IN_ahead->lock);
    drop(IN_ahead, IN_parent->children[IN_index].get());
    IN_parent->children[IN_index].reset();
}

bool ahead_waiting(const read_ahead* IN_ahead)
{
    return IN_ahead->waiting_count.load(std::memory_order_relaxed) > 0 &&
           IN_ahead->open.load(std::memory_order_relaxed) < IN_ahead->most_open &&
           !IN_ahead->picking.load(std::memory_order_relaxed);
}

int ahead_open(const read_ahead* IN_ahead)
{
    return IN_ahead->open.load(std::memory_order_relaxed);
}

bool ahead_read_one(read_ahead* IN_ahead)
{
    std::shared_ptr<ahead_dir> node;
    std::shared_ptr<dir_listing> base;
    {
        // One worker picks at a time: idle workers queueing on the lock
        // would only wake one another for nothing.
        if (IN_ahead->picking.exchange(true))
            return false;
        struct done_picking {
            read_ahead* a;
            ~done_picking() { a->picking.store(false); }
        } picked{IN_ahead};
        vlq_lock guard(IN_ahead->lock);
        if (IN_ahead->waiting.empty() || IN_ahead->open >= IN_ahead->most_open)
            return false;
        ahead_dir* raw = *IN_ahead->waiting.begin();
        IN_ahead->waiting.erase(IN_ahead->waiting.begin());
        IN_ahead->waiting_count.store(static_cast<int>(IN_ahead->waiting.size()));
        // Held by its parent, which lets its children go only under the lock.
        std::shared_ptr<ahead_dir> parent = raw->parent.lock();
        node = parent->children[raw->key->index];
        base = parent->dir.listing;
        if (base == nullptr) {
            node->state = k_left; // its parent was given up meanwhile
            return true;
        }
        node->state = k_reading;
        ++IN_ahead->open;
    }
    read_now(IN_ahead, node.get(), base);
    base.reset();
    auto children = make_children(node, node->dir.opened == dir_open_result::opened);
    vlq_lock guard(IN_ahead->lock);
    if (node->state == k_dropped) {
        --IN_ahead->open;
        node->dir.listing.reset();
        return true;
    }
    node->state = k_read;
    offer_children(IN_ahead, node.get(), &children);
    if (IN_ahead->walk_waits)
        IN_ahead->read.notify_all();
    return true;
}

void ahead_leave(read_ahead* IN_ahead, ahead_dir* IN_node)
{
    vlq_lock guard(IN_ahead->lock);
    for (const auto& child : IN_node->children)
        drop(IN_ahead, child.get());
    IN_node->children.clear();
}
