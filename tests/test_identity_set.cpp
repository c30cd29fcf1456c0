// File identities: the device counts as much as the number within it, since
// two filesystems number their files alike.
#include "identity_set.h"

#include <gtest/gtest.h>

TEST(Identity, EqualOnlyWhenDeviceAndNumberAreEqual)
{
    struct {
        const char* name;
        file_identity a, b;
        bool equal;
    } cases[] = {
        {"same_file", {7, 42}, {7, 42}, true},
        {"same_number_other_device", {7, 42}, {8, 42}, false},
        {"same_device_other_number", {7, 42}, {7, 43}, false},
        {"device_and_number_exchanged", {7, 42}, {42, 7}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    }
}

TEST(IdentitySet, HoldsTheSameNumbersOnManyDevicesApart)
{
    // Enough to make the set grow several times over, every number on three
    // devices.
    identity_set set;
    const std::uint64_t numbers = 3000;
    for (std::uint64_t dev = 1; dev <= 3; ++dev)
        for (std::uint64_t ino = 1; ino <= numbers; ++ino)
            ASSERT_EQ(identity_set_insert(&set, file_identity{dev, ino}), 1) << dev << ":" << ino;
    EXPECT_EQ(set.count, 3 * numbers);
    for (std::uint64_t dev = 1; dev <= 3; ++dev)
        for (std::uint64_t ino = 1; ino <= numbers; ++ino) {
            ASSERT_EQ(identity_set_contains(set, file_identity{dev, ino}), 1) << dev << ":" << ino;
            ASSERT_EQ(identity_set_insert(&set, file_identity{dev, ino}), 0) << dev << ":" << ino;
        }
    EXPECT_EQ(identity_set_contains(set, file_identity{4, 1}), 0);
    EXPECT_EQ(identity_set_contains(set, file_identity{1, numbers + 1}), 0);
    EXPECT_EQ(identity_set_contains(identity_set{}, file_identity{1, 1}), 0);
}
