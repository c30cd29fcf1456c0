// Claims of files met again wait on what the report's printers tell of their
// progress; printers may tell it out of order.
#include "file_claims.h"

#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(FileClaims, AWaiterGoesOnOnceAllBeforeItIsPrintedInWhateverOrderThatIsTold)
{
    struct {
        const char* name;
        std::vector<std::uint64_t> told; // what printers tell, in this order
    } cases[] = {
        {"in_order", {2, 5}},
        {"furthest_first", {5, 2}},
        {"told_twice", {5, 5}},
        {"late_ones_after_the_furthest", {3, 5, 1, 4}},
    };
    for (const auto& c : cases) {
        file_claims* claims = claims_start();
        // Item 5 waits for items 0 to 4, item 6 for item 5 too.
        std::future<void> at5 = std::async(std::launch::async, [claims] { claims_wait_earlier(claims, 5); });
        std::future<void> at6 = std::async(std::launch::async, [claims] { claims_wait_earlier(claims, 6); });
        for (std::uint64_t t : c.told)
            claims_printed(claims, t);
        EXPECT_EQ(at5.wait_for(10s), std::future_status::ready) << c.name;
        EXPECT_EQ(at6.wait_for(100ms), std::future_status::timeout) << c.name;
        // Lets every waiter go, whatever the outcome, before the claims end.
        claims_printed(claims, 6);
        at5.get();
        at6.get();
        claims_stop(claims, nullptr);
    }
}

} // namespace
