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

TEST(IdentitySet, HoldsNumbersCloseTogetherAndFarApartAndCopiesThemWhole)
{
    // Numbers that share blocks, numbers that each have one, numbers at the
    // top of the range; each pattern with a number left out between those
    // held, which must not be found.
    struct {
        const char* name;
        std::uint64_t first, step;
    } cases[] = {
        {"neighbours_from_zero", 0, 2},
        {"across_block_edges", 61, 3},
        {"one_per_block", 5, 64},
        {"far_apart", 7, std::uint64_t{1} << 40},
        {"top_of_the_range", ~std::uint64_t{0} - 4000, 2},
    };
    for (const auto& c : cases) {
        identity_set set;
        for (std::uint64_t dev = 1; dev <= 2; ++dev)
            for (std::uint64_t i = 0; i < 2000; ++i)
                ASSERT_EQ(identity_set_insert(&set, file_identity{dev, c.first + i * c.step}), 1)
                    << c.name << i;
        EXPECT_EQ(set.count, 4000u) << c.name;
        identity_set copy;
        identity_set_insert(&copy, file_identity{9, 9});
        identity_set_add_all(&copy, set);
        EXPECT_EQ(copy.count, 4001u) << c.name;
        for (const identity_set* s : {&set, &copy})
            for (std::uint64_t dev = 1; dev <= 2; ++dev)
                for (std::uint64_t i = 0; i < 2000; ++i) {
                    const std::uint64_t ino = c.first + i * c.step;
                    ASSERT_EQ(identity_set_contains(*s, file_identity{dev, ino}), 1) << c.name << i;
                    ASSERT_EQ(identity_set_contains(*s, file_identity{dev, ino + 1}), 0) << c.name << i;
                    ASSERT_EQ(identity_set_contains(*s, file_identity{dev + 2, ino}), 0) << c.name << i;
                }
        EXPECT_EQ(identity_set_insert(&set, file_identity{1, c.first}), 0) << c.name;
        EXPECT_EQ(set.count, 4000u) << c.name;
    }
}
