#include "file_claims.h"

#include "record_scan.h"
#include "work_queue_state.h"

namespace {

std::size_t shard_of(const file_identity& IN_id)
{
    return static_cast<std::size_t>((IN_id.ino * 0x9E3779B97F4A7C15u + IN_id.dev) >> 58) % k_changed_shards;
}

int serial_claim(work_context* IN_ctx, const file_identity& IN_id, long)
{
    return identity_set_contains(*static_cast<identity_set*>(IN_ctx->owner), IN_id);
}

void serial_changed(work_context* IN_ctx, const file_identity& IN_id)
{
    identity_set_insert(static_cast<identity_set*>(IN_ctx->owner), IN_id);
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

} // namespace

void serial_context(work_context* IN_ctx, identity_set* IN_changed, scan_scratch* IN_scratch)
{
    *IN_ctx = work_context{serial_claim, serial_changed, nullptr, nullptr, IN_changed, 0, 0, k_scan_chunk, 0,
                           IN_scratch};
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

void claim_pending(work_queue* IN_q, std::uint64_t IN_seq)
{
    std::lock_guard<std::mutex> guard(IN_q->claims);
    IN_q->pending_met_again.insert(IN_seq);
    IN_q->first_pending_met_again.store(*IN_q->pending_met_again.begin());
    if (IN_q->first_met_again.load() == k_none)
        IN_q->first_met_again.store(IN_seq);
}

void claim_settled(work_queue* IN_q, std::uint64_t IN_seq)
{
    std::lock_guard<std::mutex> guard(IN_q->claims);
    IN_q->pending_met_again.erase(IN_seq);
    IN_q->first_pending_met_again.store(IN_q->pending_met_again.empty() ? k_none
                                                                        : *IN_q->pending_met_again.begin());
}
