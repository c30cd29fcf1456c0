// How many candidates are handled at once, decided on measures recorded from
// runs of the tool on the benchmark's models of slow media and on the page
// cache: each row is one measure as the queue gave it (candidates done, wall
// seconds, how many of them were each handled in less than k_fast_seconds)
// and the count the policy must answer.
#include "read_policy.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

struct measure {
    long done;
    double seconds;
    long quick;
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
        {"page_cache_small_files", 15, 64, {{16, 0.0001, 16, 15}}, 15},
        {"page_cache_tree", 15, 64, {{16, 0.0002, 15, 15}}, 15},
        // The same on a machine busy with other work: two handlers were put
        // off their processors for milliseconds, a mean of 256 us a file.
        {"page_cache_busy_machine", 15, 64, {{16, 0.0004, 14, 15}}, 15},
        // One request at a time: four readers keep it busier than one, sixteen
        // no more than four. A step that does not pay is looked at twice (here
        // and below, the second look as the first was) before it is undone.
        {"stick",
         15,
         64,
         {{16, 0.0373, 0, 1},
          {18, 0.1013, 0, 4},
          {24, 0.0530, 0, 16},
          {48, 0.0970, 1, 16},
          {48, 0.0970, 1, 4}},
         4},
        // Eight requests at once: each step up pays, up to the most.
        {"eight_at_once",
         15,
         64,
         {{16, 0.0286, 0, 1},
          {18, 0.1352, 0, 4},
          {24, 0.0471, 0, 16},
          {48, 0.0775, 1, 64},
          {144, 0.1699, 3, 64}},
         64},
        {"old_disk",
         15,
         64,
         {{16, 0.0786, 0, 1},
          {18, 0.1231, 0, 4},
          {24, 0.1218, 0, 16},
          {48, 0.2245, 1, 16},
          {48, 0.2245, 1, 4}},
         4},
        // Made to reach the ends. More readers never faster: the walk's own
        // thread alone, once a step past the first that did not pay has not
        // paid either.
        {"one_reader_is_best",
         2,
         64,
         {{16, 0.030, 0, 1},
          {18, 0.034, 0, 4},
          {24, 0.045, 0, 4},
          {24, 0.045, 0, 16},
          {48, 0.090, 0, 16},
          {48, 0.090, 0, 0}},
         0},
        // Just under half the first candidates served fast is slow storage.
        {"half_fast_less_one",
         2,
         64,
         {{16, 0.030, 7, 1},
          {18, 0.034, 0, 4},
          {24, 0.045, 0, 4},
          {24, 0.045, 0, 16},
          {48, 0.090, 0, 16},
          {48, 0.090, 0, 0}},
         0},
        // One request at a time, served nearest first: four readers are
        // barely faster than one (154 files a second, then 160), sixteen
        // much faster (209), as the rename on two processors measured it.
        // Back to one reader after four would have taken the rest of the
        // run at the one-reader pace.
        {"a_plateau_at_four_that_pays_at_sixteen",
         2,
         64,
         {{16, 0.060, 0, 1},
          {18, 0.117, 0, 4},
          {24, 0.150, 0, 4},
          {24, 0.150, 0, 16},
          {48, 0.230, 0, 64},
          {144, 0.600, 0, 64}},
         64},
        // One request at a time, with costly jumps, metadata requests that
        // move the medium and a few files written: the rename's measure at
        // four readers fell just short of a tenth faster than one (169 files
        // a second against 154), which sent the whole run to one reader, at
        // twice the time of the run that matched nothing. Its second look
        // (as that run measured it) shows the step pays.
        {"a_step_that_pays_measured_once_as_not",
         15,
         64,
         {{16, 0.072, 0, 1},
          {18, 0.117, 0, 4},
          {24, 0.142, 0, 4},
          {24, 0.112, 0, 16},
          {48, 0.183, 0, 64},
          {144, 0.435, 0, 64}},
         64},
        // The disk model's rename as this build measured it: four readers
        // short of a tenth faster than one, sixteen just past it, sixty-four
        // no faster than sixteen.
        {"disk_rename_recorded",
         15,
         64,
         {{16, 0.0893, 0, 1},
          {18, 0.0941, 0, 4},
          {24, 0.1225, 0, 4},
          {24, 0.1170, 0, 16},
          {48, 0.2257, 0, 64},
          {144, 0.6770, 0, 64},
          {144, 0.6572, 0, 16}},
         16},
        // The same with sixteen readers just short of a tenth faster than one
        // (209 files a second against 191): faster all the same, kept; one
        // reader would leave the medium idle between its requests for the
        // rest of the run.
        {"a_step_beyond_one_reader_short_of_a_tenth_is_kept",
         15,
         64,
         {{16, 0.0893, 0, 1},
          {18, 0.0941, 0, 4},
          {24, 0.1225, 0, 4},
          {24, 0.1170, 0, 16},
          {48, 0.2300, 0, 16},
          {48, 0.2300, 0, 16}},
         16},
        // An arm whose travel grows with distance (model f3), recorded: four
        // readers pay, sixteen do not; back to four.
        {"far_arm_rename_recorded",
         15,
         64,
         {{16, 0.1663, 0, 1},
          {18, 0.1643, 0, 4},
          {24, 0.1793, 0, 16},
          {48, 0.3773, 0, 16},
          {48, 0.3271, 0, 4}},
         4},
        // Faster than one reader, within a measure's noise: the walk's own
        // thread alone.
        {"a_step_beyond_one_reader_within_the_noise_is_undone",
         15,
         64,
         {{16, 0.0893, 0, 1},
          {18, 0.0941, 0, 4},
          {24, 0.1225, 0, 4},
          {24, 0.1225, 0, 16},
          {48, 0.2470, 0, 16},
          {48, 0.2470, 0, 0}},
         0},
        // A step that pays on its second look after one that did not: the
        // two together decide, and still fall short.
        {"a_second_look_that_pays_alone_is_not_enough",
         15,
         64,
         {{16, 0.030, 0, 1},
          {18, 0.034, 0, 4},
          {24, 0.060, 0, 4},
          {24, 0.040, 0, 16},
          {48, 0.090, 0, 16},
          {48, 0.090, 0, 0}},
         0},
        // No step further than the most the descriptors allow: back to one
        // reader at once.
        {"no_step_further_past_the_most",
         2,
         4,
         {{16, 0.030, 0, 1}, {18, 0.034, 0, 4}, {24, 0.045, 0, 4}, {24, 0.045, 0, 0}},
         0},
        // Faster at every step, up to the most the descriptors allow.
        {"bounded_by_the_most",
         15,
         9,
         {{16, 0.10, 0, 1}, {18, 0.18, 0, 4}, {24, 0.06, 0, 9}, {34, 0.04, 0, 9}},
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
            EXPECT_EQ(read_policy_step(&p, m.seconds, m.done, m.quick), m.answer)
                << c.name << ": measure " << i;
        }
        EXPECT_EQ(p.settled, 1) << c.name;
        EXPECT_EQ(p.now, c.settles_on) << c.name;
        EXPECT_EQ(p.fast_storage, c.settles_on == c.fast && c.measures.size() == 1 ? 1 : 0) << c.name;
        // Once settled, further measures change nothing.
        EXPECT_EQ(read_policy_step(&p, 0.001, 1000, 1000), c.settles_on) << c.name;
    }
}

TEST(ReadPolicy, EmptyMeasuresAreIgnored)
{
    read_policy p;
    read_policy_start(&p, 8, 64);
    EXPECT_EQ(read_policy_step(&p, 0.0, 16, 16), 8);
    EXPECT_EQ(read_policy_step(&p, 0.01, 0, 0), 8);
    EXPECT_EQ(p.settled, 0);
    EXPECT_EQ(read_policy_step(&p, 0.01, 16, 8), 8);
    EXPECT_EQ(p.fast_storage, 1);
}
