// The gate a sleeping worker waits on: an opening lets one wait through,
// whether it comes before the wait or while the waiter sleeps, and openings
// before a wait do not add up. The hold on a file being written.
#include "platform.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(ThreadGate, EachOpeningLetsOneWaitThrough)
{
    struct {
        const char* name;
        int opened_before; // openings before the wait begins
        int opened_during; // openings once it has begun
    } cases[] = {
        {"opened_before_the_wait", 1, 0},
        {"opened_while_it_waits", 0, 1},
        {"opened_twice_before_the_wait", 2, 0},
    };
    for (const auto& c : cases) {
        thread_gate* gate = gate_make();
        ASSERT_NE(gate, nullptr);
        for (int i = 0; i < c.opened_before; ++i)
            gate_open(gate);
        std::future<void> first = std::async(std::launch::async, [gate] { gate_wait(gate); });
        if (c.opened_during > 0) {
            EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout) << c.name;
            gate_open(gate);
        }
        EXPECT_EQ(first.wait_for(10s), std::future_status::ready) << c.name;
        first.get();
        // The gate is closed again, however often it was opened.
        std::future<void> second = std::async(std::launch::async, [gate] { gate_wait(gate); });
        EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << c.name;
        gate_open(gate);
        EXPECT_EQ(second.wait_for(10s), std::future_status::ready) << c.name;
        second.get();
        gate_free(gate);
    }
}

#if defined(__linux__) && !defined(VLQ_PORTABLE_POSIX)
TEST(FileHold, AFileHeldIsOpenedByNoOtherHandleUntilItIsLetGo)
{
    temp_tree tree;
    tree.write("f.afp", "bytes");
    const std::string path = tree.full("f.afp");
    open_file first, second;
    ASSERT_EQ(file_open_rw(nullptr, path.c_str(), &first), 0);
    ASSERT_EQ(file_hold(first), 1);
    // Another handle, ours or another program's, is held off for a moment.
    EXPECT_EQ(file_open_rw(nullptr, path.c_str(), &second), -2);
    file_let_go(first);
    ASSERT_EQ(file_open_rw(nullptr, path.c_str(), &second), 0);
    // Open twice, the file cannot be held: the other handle could cut it.
    EXPECT_EQ(file_hold(first), 0);
    second.close();
    EXPECT_EQ(file_hold(first), 1);
    first.close();
}
#endif

} // namespace
