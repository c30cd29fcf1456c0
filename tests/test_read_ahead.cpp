// Directories read ahead go in walk order: the places of directories compare
// as the walk meets them, however deep the tree.
#include "read_ahead.h"

#include <gtest/gtest.h>

namespace {

TEST(ReadAhead, PlacesCompareInWalkOrder)
{
    // An empty pointer stands for the top of the walk, so top.get() is null in the cases below and
    // place_before must take null as a place before the others.
    const std::shared_ptr<const ahead_place> top;
    const auto a = place_below(top, 0), b = place_below(top, 1);
    const auto a2 = place_below(a, 2), a5 = place_below(a, 5), a2_0 = place_below(a2, 0),
               b0 = place_below(b, 0);
    // These are built anew from the top and share no nodes with a and a2, so equal levels can't be
    // recognised by pointer alone. The indexes 0,2,0 against 0,2,1 must still be decided at the
    // third level.
    const auto a_again = place_below(top, 0), a2_again = place_below(a_again, 2),
               a2_1_again = place_below(a2_again, 1);
    struct {
        const char* name;
        const ahead_place *first, *second;
    } cases[] = {
        {"top_before_all", top.get(), a.get()},
        {"parent_before_child", a.get(), a2.get()},
        {"ancestor_before_deep_descendant", a.get(), a2_0.get()},
        {"siblings_by_index", a2.get(), a5.get()},
        {"a_child_before_its_parents_later_sibling", a2_0.get(), a5.get()},
        {"cousins_by_the_highest_level_that_differs", a5.get(), b0.get()},
        {"deeper_but_earlier_branch_first", a2_0.get(), b.get()},
        {"place_made_again_compares_level_by_level", a2_0.get(), a2_1_again.get()},
        {"place_made_again_before_a_later_one", a2_again.get(), a5.get()},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(place_before(c.first, c.second)) << c.name;
        // The swapped call makes sure the order is strict: a comparison that answered true for
        // both directions would pass the line above.
        EXPECT_FALSE(place_before(c.second, c.first)) << c.name;
    }
    // The same place, shared or made again, is before neither.
    for (const auto& same : {std::make_pair(a2.get(), a2.get()), std::make_pair(a2.get(), a2_again.get())}) {
        EXPECT_FALSE(place_before(same.first, same.second));
        EXPECT_FALSE(place_before(same.second, same.first));
    }
}

TEST(ReadAhead, PlacesOfADeepTreeShareTheirLevels)
{
    // 20,000 levels: each place holds its own level only.
    std::shared_ptr<const ahead_place> p;
    std::vector<std::shared_ptr<const ahead_place>> path;
    // Entry i sits at depth i + 1 and has the entry before it as its parent.
    for (int i = 0; i < 20000; ++i)
        path.push_back(p = place_below(p, 1));
    EXPECT_TRUE(place_before(path[100].get(), path.back().get()));
    // path[100] is at depth 101, so the two part at depth 102, with index 1 against 2. The last
    // place comes first although it lies 19,898 levels deeper.
    EXPECT_TRUE(place_before(path.back().get(), place_below(path[100], 2).get()));
    EXPECT_EQ(path.back()->up, path[path.size() - 2]);
}

} // namespace
