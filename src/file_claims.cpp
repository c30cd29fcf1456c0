#include "file_claims.h"

#include <atomic>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "record_scan.h"
#include "sync.h"

namespace {

constexpr std::uint64_t k_none = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t k_shards = 64;

} // namespace

struct claims_slot {
    vlq_mutex lock;
    identity_set files GUARDED_BY(lock);
};

struct file_claims {
    vlq_mutex lock;
    vlq_cond order; // a candidate waits for earlier ones
    std::atomic<int> waiters{0};
    std::atomic<std::uint64_t> printed{0};
    std::set<std::uint64_t> pending GUARDED_BY(lock); // met again, not yet handled
    std::atomic<std::uint64_t> first_pending{k_none};
    std::atomic<std::uint64_t> first_met_again{k_none}; // the first ever queued
    // The first candidate found with more than one name: a later name of its
    // file may have only one by the time it is opened, the earlier removed.
    std::atomic<std::uint64_t> first_shared{k_none};
    // The files changed so far that a later name may reach as well: with
    // more than one name, or met again themselves; in shards that workers
    // seldom contend for.
    struct shard {
        vlq_mutex lock;
        identity_set files GUARDED_BY(lock);
    };
    shard changed[k_shards];
    // The others, nearly all: each in its handler's own slot. Neighbouring
    // files are handled by different workers at once, and in shared shards
    // they met at the same lock once a file. Only a file met again can be
    // one of them under another name, and only it looks in every slot.
    vlq_mutex slots_lock;
    std::vector<std::unique_ptr<claims_slot>> slots GUARDED_BY(slots_lock);
};

namespace {

std::size_t shard_of(const file_identity& IN_id)
{
    // Numbers that share a block of the set share its shard.
    return static_cast<std::size_t>(((IN_id.ino >> 6) * 0x9E3779B97F4A7C15u + IN_id.dev) >> 58) % k_shards;
}

// Waits until IN_value reaches IN_at_least. Each side of this hand-over
// stores, then loads what the other stored: the waiter its count, the
// teller the value.
void wait_until(file_claims* IN_c, const std::atomic<std::uint64_t>& IN_value, std::uint64_t IN_at_least)
{
    if (IN_value.load() >= IN_at_least)
        return;
    vlq_lock guard(IN_c->lock);
    IN_c->waiters.fetch_add(1);
    while (IN_value.load() < IN_at_least)
        IN_c->order.wait(IN_c->lock);
    IN_c->waiters.fetch_sub(1);
}

// Wakes those waiting, once what they wait on has moved.
void tell(file_claims* IN_c)
{
    if (IN_c->waiters.load() > 0) {
        vlq_lock guard(IN_c->lock);
        IN_c->order.notify_all();
    }
}

int serial_claim(work_context* IN_ctx, const file_identity& IN_id, long)
{
    return identity_set_contains(*static_cast<identity_set*>(IN_ctx->owner), IN_id);
}

void serial_changed(work_context* IN_ctx, const file_identity& IN_id, long)
{
    identity_set_insert(static_cast<identity_set*>(IN_ctx->owner), IN_id);
}

} // namespace

void serial_context(work_context* IN_ctx, identity_set* IN_changed, scan_scratch* IN_scratch)
{
    *IN_ctx = work_context{serial_claim, serial_changed, nullptr, nullptr, IN_changed, 0, 0, k_scan_chunk, 0,
                           IN_scratch};
}

file_claims* claims_start()
{
    return new file_claims;
}

void claims_stop(file_claims* IN_claims, identity_set* IN_changed)
{
    if (IN_changed != nullptr) {
        for (file_claims::shard& shard : IN_claims->changed) {
            vlq_lock guard(shard.lock);
            identity_set_add_all(IN_changed, shard.files);
        }
        vlq_lock guard(IN_claims->slots_lock);
        for (const std::unique_ptr<claims_slot>& slot : IN_claims->slots) {
            vlq_lock slot_guard(slot->lock);
            identity_set_add_all(IN_changed, slot->files);
        }
    }
    delete IN_claims;
}

claims_slot* claims_join(file_claims* IN_claims)
{
    vlq_lock guard(IN_claims->slots_lock);
    IN_claims->slots.push_back(std::make_unique<claims_slot>());
    return IN_claims->slots.back().get();
}

void claims_printed(file_claims* IN_claims, std::uint64_t IN_printed)
{
    // Printers may tell of their progress out of order: only the furthest
    // counts, and it never goes back.
    std::uint64_t was = IN_claims->printed.load();
    while (was < IN_printed && !IN_claims->printed.compare_exchange_weak(was, IN_printed)) {
    }
    tell(IN_claims);
}

void claims_pending(file_claims* IN_claims, std::uint64_t IN_seq)
{
    vlq_lock guard(IN_claims->lock);
    IN_claims->pending.insert(IN_seq);
    IN_claims->first_pending.store(*IN_claims->pending.begin());
    if (IN_claims->first_met_again.load() == k_none)
        IN_claims->first_met_again.store(IN_seq);
}

void claims_settled(file_claims* IN_claims, std::uint64_t IN_seq)
{
    {
        vlq_lock guard(IN_claims->lock);
        IN_claims->pending.erase(IN_seq);
        IN_claims->first_pending.store(IN_claims->pending.empty() ? k_none : *IN_claims->pending.begin());
    }
    tell(IN_claims);
}

void claims_wait_to_open(file_claims* IN_claims, std::uint64_t IN_seq, int IN_met_again)
{
    if (IN_met_again != 0)
        wait_until(IN_claims, IN_claims->printed, IN_seq);
    else if (IN_claims->first_met_again.load() <= IN_seq)
        wait_until(IN_claims, IN_claims->first_pending, IN_seq);
}

// A file met again may only be decided on once every earlier candidate that
// could be another name of it is done; a file with one name, met the first
// time, only waits for the earlier candidates that were met again.
int claims_claim(file_claims* IN_claims, std::uint64_t IN_seq, int IN_met_again, const file_identity& IN_id,
                 long IN_links)
{
    const bool may_be_met_again = IN_met_again != 0 || IN_links > 1;
    if (IN_links > 1) {
        std::uint64_t was = IN_claims->first_shared.load();
        while (IN_seq < was && !IN_claims->first_shared.compare_exchange_weak(was, IN_seq)) {
        }
        wait_until(IN_claims, IN_claims->printed, IN_seq);
    } else {
        claims_wait_to_open(IN_claims, IN_seq, IN_met_again);
    }
    // A file with one name, met the first time, after no candidate that was
    // met again or had more than one name, is met here the first time.
    if (!may_be_met_again && IN_claims->first_met_again.load() > IN_seq &&
        IN_claims->first_shared.load() > IN_seq)
        return 0;
    {
        file_claims::shard& shard = IN_claims->changed[shard_of(IN_id)];
        vlq_lock guard(shard.lock);
        if (identity_set_contains(shard.files, IN_id) == 1)
            return 1;
    }
    // A file with one name, met the first time, was changed under another
    // name only as a file with more than one name (its other name removed
    // since), in the shards; one met again may have been in any handler's
    // slot as well.
    if (!may_be_met_again)
        return 0;
    vlq_lock guard(IN_claims->slots_lock);
    for (const std::unique_ptr<claims_slot>& slot : IN_claims->slots) {
        vlq_lock slot_guard(slot->lock);
        if (identity_set_contains(slot->files, IN_id) == 1)
            return 1;
    }
    return 0;
}

void claims_changed(file_claims* IN_claims, claims_slot* IN_slot, int IN_met_again,
                    const file_identity& IN_id, long IN_links)
{
    if (IN_met_again == 0 && IN_links <= 1) {
        vlq_lock guard(IN_slot->lock);
        identity_set_insert(&IN_slot->files, IN_id);
        return;
    }
    file_claims::shard& shard = IN_claims->changed[shard_of(IN_id)];
    vlq_lock guard(shard.lock);
    identity_set_insert(&shard.files, IN_id);
}

void claims_wait_earlier(file_claims* IN_claims, std::uint64_t IN_seq)
{
    wait_until(IN_claims, IN_claims->printed, IN_seq);
}
