// How many candidates are handled at once, decided from what the run measures
// as it goes. The run starts with one handler per processor; when the first
// candidates show storage that serves files in microseconds (the page cache,
// SSDs), that stays. Slower storage goes down to one reader, then lets more in,
// four times as many at each step, only while a step makes candidates finish
// at least a tenth faster (a step that seems not to is measured once more,
// and the two measures together decide; when going back would leave one
// reader, one step further is tried first, against one reader, and kept if it
// made candidates finish a little faster all the same): a stick or a card
// that answers one request at a time gains nothing from more, and the walk
// then goes on with one thread, reading in listing order; storage that serves
// several requests at once (a network share) keeps its gain. Pure: it sees
// only the measures it is given.
#pragma once

// Handled at once, in the policy's own terms: the walk's thread alone, one
// file after another in listing order.
constexpr int k_one_thread = 0;

struct read_policy {
    int most = 1;            // the most handled at once
    int fast = 1;            // the count for fast storage
    int now = 1;             // the count in force
    int settled = 0;         // 1: decided, no more measures wanted
    int fast_storage = 0;    // 1: the first measure found storage fast
    int before = 1;          // the count before the last step up
    int measures = 0;        // measures taken so far
    double rate = 0;         // candidates done per second at `before`; 0: none yet
    long held_done = 0;      // a measure at `now` that found the step not paying, kept
    double held_seconds = 0; // for the one more look it asked for; 0: none
    int beyond = 0;          // 1: one step further was taken, after a step up from one reader did not pay
};

// Handling time under which a candidate counts as served fast. Storage is
// fast when at least half the first candidates are: on a busy machine a few
// handlers are put off the processor in the middle of one, for milliseconds,
// while slow storage makes every one of them wait.
constexpr double k_fast_seconds = 200e-6;

// Starts with IN_fast handlers (one per usable processor), never more than
// IN_most.
void read_policy_start(read_policy* IN_p, int IN_fast, int IN_most);

// How many candidates one measure takes, and for how long at least: after
// the first, a measure of storage that serves files in a fraction of a
// millisecond (a virtual disk, cold) would otherwise span a millisecond or
// two, within what threads being woken and put off the processor take.
long read_policy_window(const read_policy* IN_p);
double read_policy_least_seconds(const read_policy* IN_p);

// One measure at the count in force: IN_done candidates finished in
// IN_seconds of wall time, IN_quick of them each handled in less than
// k_fast_seconds. Returns the count from now on: at least 1, or k_one_thread.
int read_policy_step(read_policy* IN_p, double IN_seconds, long IN_done, long IN_quick);
