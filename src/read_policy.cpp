#include "read_policy.h"

namespace {

// Each step lets in this many times as many: few steps, for the measures
// with few readers are slow where more would serve faster.
constexpr int k_step = 4;
// A step up is taken when it makes candidates finish a tenth faster; short of
// that, the step past the first one from one reader is kept when it made them
// finish this much faster than one reader.
constexpr double k_climb = 1.10;
constexpr double k_keep = 1.03;

// The count one step up from the one in force, within the most.
int step_up(const read_policy* IN_p)
{
    return IN_p->now * k_step > IN_p->most ? IN_p->most : IN_p->now * k_step;
}

} // namespace

void read_policy_start(read_policy* IN_p, int IN_fast, int IN_most)
{
    *IN_p = read_policy{};
    IN_p->most = IN_most < 1 ? 1 : IN_most;
    IN_p->fast = IN_fast < 1 ? 1 : IN_fast > IN_p->most ? IN_p->most : IN_fast;
    IN_p->now = IN_p->fast;
}

long read_policy_window(const read_policy* IN_p)
{
    // The first tells fast storage at once; the others span a few rounds of
    // what is in hand at once, so that files of uneven sizes even out.
    return IN_p->measures == 0 ? 16 : 16 + 2 * static_cast<long>(IN_p->now);
}

double read_policy_least_seconds(const read_policy* IN_p)
{
    return IN_p->measures == 0 ? 0 : 0.02;
}

int read_policy_step(read_policy* IN_p, double IN_seconds, long IN_done, long IN_quick)
{
    if (IN_p->settled == 1 || IN_done <= 0 || IN_seconds <= 0)
        return IN_p->now;
    double rate = static_cast<double>(IN_done) / IN_seconds;
    if (IN_p->measures++ == 0) {
        // With as many as the processors: storage that serves most of them in
        // microseconds needs nothing else.
        if (2 * IN_quick >= IN_done) {
            IN_p->settled = 1;
            IN_p->fast_storage = 1;
            return IN_p->now;
        }
        IN_p->now = 1;
        return IN_p->now;
    }
    if (IN_p->held_seconds > 0) {
        rate = static_cast<double>(IN_done + IN_p->held_done) / (IN_seconds + IN_p->held_seconds);
        IN_p->held_done = 0;
        IN_p->held_seconds = 0;
    } else if (IN_p->rate > 0 && rate < k_climb * IN_p->rate) {
        // One measure may mislead: a few dozen files of uneven sizes, a few
        // of them written too. Going back costs the rest of the run, so one
        // more look at this count, and both together decide.
        IN_p->held_done = IN_done;
        IN_p->held_seconds = IN_seconds;
        return IN_p->now;
    }
    if (IN_p->rate > 0 && rate < k_climb * IN_p->rate) {
        // This step did not pay. Back to one reader is back for the rest of
        // the run, and some storage gains only with many at once (a disk
        // that serves the nearest of what waits): one step further first,
        // measured against one reader too.
        if (IN_p->before <= 1 && IN_p->beyond == 0 && IN_p->now < IN_p->most) {
            IN_p->beyond = 1;
            IN_p->now = step_up(IN_p);
            return IN_p->now;
        }
        IN_p->settled = 1;
        // The step further than the first, short of a tenth against one
        // reader yet faster by more than a measure's noise, stays: a medium
        // that serves one request at a time is kept busy by several readers,
        // and one leaves it idle between requests, a twentieth of the run on
        // a disk.
        if (IN_p->before <= 1 && IN_p->beyond == 1 && rate >= k_keep * IN_p->rate)
            return IN_p->now;
        // Back to the count before it.
        IN_p->now = IN_p->before <= 1 ? k_one_thread : IN_p->before;
        return IN_p->now;
    }
    IN_p->rate = rate;
    if (IN_p->now == IN_p->most) {
        IN_p->settled = 1;
        return IN_p->now;
    }
    IN_p->before = IN_p->now;
    IN_p->now = step_up(IN_p);
    return IN_p->now;
}
