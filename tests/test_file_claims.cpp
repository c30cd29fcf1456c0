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

TEST(FileClaims, AFileChangedIsLeftAloneUnderALaterNameWhateverBecameOfItsNamesSince)
{
    const file_identity file{7, 4242}, other{7, 4243};
    struct {
        const char* name;
        long first_links; // the first name's count of names, as it was opened
        long later_links; // the later name's, as it is opened
        file_identity later;
        int left_alone;
    } cases[] = {
        {"other_name_still_there", 2, 2, file, 1},
        {"other_name_removed_since", 2, 1, file, 1},
        {"another_file_with_one_name", 2, 1, other, 0},
        // Changed with one name, recorded in the slot of the thread that
        // changed it; another program gave it a second name since.
        {"second_name_made_since", 1, 2, file, 1},
        {"another_file_with_two_names", 1, 2, other, 0},
    };
    for (const auto& c : cases) {
        file_claims* claims = claims_start();
        claims_slot* first = claims_join(claims);
        claims_join(claims); // the thread that meets the later name
        ASSERT_EQ(claims_claim(claims, 0, 0, file, c.first_links), 0) << c.name;
        claims_changed(claims, first, 0, file, c.first_links);
        claims_printed(claims, 1);
        EXPECT_EQ(claims_claim(claims, 1, 0, c.later, c.later_links), c.left_alone) << c.name;
        claims_stop(claims, nullptr);
    }
}

} // namespace
