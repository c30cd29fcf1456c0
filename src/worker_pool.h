// The workers of the queue: one thread each, taking items in order, helping
// with the ranges of large files when nothing else waits, spinning briefly
// and then sleeping when idle; more of them started while their reads wait on
// storage. Part of the queue (see work_queue_state.h).
#pragma once

#include "work_queue_state.h"

// The body of a worker thread: handles items until the queue stops.
void work(work_queue* IN_q);

// Wakes one sleeping worker, or every one.
void wake_one(work_queue* IN_q);
void wake_all(work_queue* IN_q);

// Starts up to IN_count more workers, within IN_q->max_workers. Returns how
// many started; fewer is still correct.
int add_workers(work_queue* IN_q, int IN_count);

// Starts more workers when the policy lets more candidates be in hand at once
// than there are workers (see read_policy.h); where the policy found storage
// fast, when the processors are mostly idle while candidates wait for busy
// workers, and lets them all be in hand. Called now and then by the walk's
// thread, the only one that starts workers.
void grow_when_waiting(work_queue* IN_q);

// Counts a candidate just handled, in IN_busy seconds, into the read
// policy's measure in progress, and gives the policy each measure once it is
// whole. Once it has settled, nothing is timed: every worker would otherwise
// meet the others at its lock once a candidate.
void candidate_measured(work_queue* IN_q, double IN_busy);

// Takes leave to handle a candidate, or a range of a large file, when fewer
// than the policy allows are in hand; return_permit gives it back once done.
bool take_permit(work_queue* IN_q);
void return_permit(work_queue* IN_q);
