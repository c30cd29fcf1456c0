// The walk's waits on the report's ring: for a slot while the ring is full,
// and for the last items, woken when they are printed, not only when its
// time runs out.
#include "ordered_ring.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

void told(void*, std::uint64_t)
{
}

// Hands over IN_count batches with nothing to print.
void publish_batches(ordered_ring* IN_ring, int IN_count)
{
    for (int i = 0; i < IN_count; ++i) {
        ring_next(IN_ring, 0);
        ring_publish(IN_ring, false);
    }
}

// Takes and finishes every batch waiting, after IN_delay.
void finish_all(ordered_ring* IN_ring, std::chrono::milliseconds IN_delay)
{
    std::this_thread::sleep_for(IN_delay);
    std::uint64_t seq = 0;
    while (ring_take(IN_ring, &seq))
        ring_done(IN_ring, seq);
}

TEST(OrderedRing, TheWaitForAllEndsWhenTheLastIsPrintedOrWhenItsTimeIsUp)
{
    ordered_ring* ring = ring_start(16, told, nullptr);
    publish_batches(ring, 16);
    // Nothing done: the wait ends by its time, with every item still there.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ring_print_all(ring, 0.05), 16u);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 40ms);

    // Done by another thread while the walk waits: woken long before its
    // time, with nothing left.
    std::future<void> worker = std::async(std::launch::async, [ring] { finish_all(ring, 50ms); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ring_print_all(ring, 30.0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    worker.get();
    ring_stop(ring);
}

TEST(OrderedRing, TheWalkWaitsWhileEverySlotHoldsAnItemNotYetPrinted)
{
    // Sixteen slots, the oldest item slow: the seventeenth item must wait for
    // its slot, never take it while the oldest is still to be printed.
    ordered_ring* ring = ring_start(16, told, nullptr);
    publish_batches(ring, 16);
    std::future<void> next = std::async(std::launch::async, [ring] { publish_batches(ring, 1); });
    EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
    // The walk goes on once an eighth of the ring is free: the two oldest.
    for (std::uint64_t want : {0u, 1u}) {
        std::uint64_t seq = 99;
        ASSERT_TRUE(ring_take(ring, &seq));
        EXPECT_EQ(seq, want);
        ring_done(ring, seq);
    }
    EXPECT_EQ(next.wait_for(10s), std::future_status::ready);
    next.get();
    finish_all(ring, 0ms);
    EXPECT_EQ(ring_print_all(ring, 10.0), 0u);
    ring_stop(ring);
}

} // namespace
