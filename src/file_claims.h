// Files met again under another name (a link, a hard link, a directory walked
// twice): the first name in report order decides the file's fate, later names
// leave it alone. A candidate that could be another name of an earlier one
// waits for the earlier ones to be done. Part of the queue (see
// work_queue_state.h), and the one-thread form of the same decisions.
#pragma once

#include "identity_set.h"
#include "work_context.h"

struct work_queue;

// Fills IN_ctx for handling candidates on this thread alone, in report order;
// IN_changed holds the files changed so far, IN_scratch is this thread's.
void serial_context(work_context* IN_ctx, identity_set* IN_changed, scan_scratch* IN_scratch);

// The work context's calls for a candidate handled from the queue (IN_ctx's
// owner is the queue, its seq the candidate's place in the report): whether
// the file was changed under an earlier name (waiting for what may be one
// first), that it was changed, and a wait for every earlier candidate.
int queue_claim(work_context* IN_ctx, const file_identity& IN_id, long IN_links);
void queue_changed(work_context* IN_ctx, const file_identity& IN_id);
void queue_wait_earlier(work_context* IN_ctx);

// Notes that the candidate IN_seq, about to be queued, may be a file met
// again; once it has been handled, claim_settled says so and wakes those
// waiting for it.
void claim_pending(work_queue* IN_q, std::uint64_t IN_seq);
void claim_settled(work_queue* IN_q, std::uint64_t IN_seq);

// Wakes the candidates waiting for earlier ones, once more of those are done.
void wake_order(work_queue* IN_q);
