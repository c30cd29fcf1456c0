// How many candidates are handled at once, decided on measures recorded from
// runs of the tool on the benchmark's models of slow media and on the page
// cache: each row is one measure as the queue gave it (candidates done, wall
// seconds, seconds of handling in all) and the count the policy must answer.
#include "read_policy.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

struct measure {
    long done;
    double seconds, busy;
    int answer;
};

} // namespace

TEST(ReadPolicy, DecidesFromRecordedMeasures)
{
    struct {
        const char* name;
        int fast, most;
        std::vector<measure> measures;
        int settles_on;
    } cases[] = {
        // 15 processors; the page cache serves each file in microseconds.
        {"page_cache_small_files", 15, 64, {{16, 0.0001, 0.0002, 15}}, 15},
        {"page_cache_tree", 15, 64, {{16, 0.0002, 0.0002, 15}}, 15},
        // One request at a time: four readers keep it busier than one, sixteen
        // no more than four.
        {"stick",
         15,
         64,
         {{16, 0.0263, 0.3110, 1},
          {18, 0.0490, 0.0490, 4},
          {24, 0.0474, 0.1868, 16},
          {48, 0.0874, 1.2086, 4}},
         4},
        // Eight requests at once: sixty-four in hand no faster than sixteen.
        {"eight_at_once",
         15,
         64,
         {{16, 0.0197, 0.2813, 1},
          {18, 0.1317, 0.1317, 4},
          {24, 0.0420, 0.1823, 16},
          {48, 0.0499, 0.7054, 64},
          {144, 0.1563, 2.5455, 16}},
         16},
        {"old_disk",
         15,
         64,
         {{16, 0.1566, 1.5665, 1},
          {18, 0.1975, 0.1975, 4},
          {24, 0.2355, 0.9196, 16},
          {48, 0.4549, 6.3290, 4}},
         4},
        // More readers never faster: the walk's own thread alone.
        {"one_reader_is_best",
         2,
         64,
         {{16, 0.030, 0.060, 1}, {18, 0.034, 0.034, 4}, {24, 0.045, 0.180, 0}},
         0},
        // Faster at every step, up to the most the descriptors allow.
        {"bounded_by_the_most",
         15,
         9,
         {{16, 0.10, 1.5, 1}, {18, 0.18, 0.18, 4}, {24, 0.06, 0.24, 9}, {34, 0.04, 0.36, 9}},
         9},
    };
    for (const auto& c : cases) {
        read_policy p;
        read_policy_start(&p, c.fast, c.most);
        ASSERT_EQ(p.now, c.fast > c.most ? c.most : c.fast) << c.name;
        EXPECT_EQ(read_policy_window(&p), 16) << c.name;
        for (std::size_t i = 0; i < c.measures.size(); ++i) {
            const measure& m = c.measures[i];
            ASSERT_EQ(p.settled, 0) << c.name << ": settled before measure " << i;
            EXPECT_EQ(read_policy_window(&p), m.done) << c.name << ": measure " << i;
            EXPECT_EQ(read_policy_step(&p, m.seconds, m.done, m.busy), m.answer)
                << c.name << ": measure " << i;
        }
        EXPECT_EQ(p.settled, 1) << c.name;
        EXPECT_EQ(p.now, c.settles_on) << c.name;
        EXPECT_EQ(p.fast_storage, c.settles_on == c.fast && c.measures.size() == 1 ? 1 : 0) << c.name;
        // Once settled, further measures change nothing.
        EXPECT_EQ(read_policy_step(&p, 0.001, 1000, 0.001), c.settles_on) << c.name;
    }
}

TEST(ReadPolicy, EmptyMeasuresAreIgnored)
{
    read_policy p;
    read_policy_start(&p, 8, 64);
    EXPECT_EQ(read_policy_step(&p, 0.0, 16, 0.01), 8);
    EXPECT_EQ(read_policy_step(&p, 0.01, 0, 0.01), 8);
    EXPECT_EQ(p.settled, 0);
    EXPECT_EQ(read_policy_step(&p, 0.01, 16, 0.0016), 8);
    EXPECT_EQ(p.fast_storage, 1);
}
