// Large files shared out in ranges: the worker that has such a file offers
// its ranges, idle workers take some, all reading and writing through the
// owner's open file; the owner returns only once every range is done and no
// helper holds the job any more. Part of the
// queue (see work_queue_state.h).
#pragma once

#include <cstddef>

#include "work_queue_state.h"

// Files larger than twice this are shared out in ranges of it.
constexpr std::size_t k_range = std::size_t{4} << 20;

// The work context's `share` for a candidate handled from the queue: runs
// IN_fn(IN_arg, i, IN_file, scratch) for every i below IN_count on this thread
// (with IN_scratch) and on idle workers (with their own), and returns once
// all have returned and no helper holds the job.
void queue_share(work_context* IN_ctx, const open_file& IN_file, std::size_t IN_count, range_fn IN_fn,
                 void* IN_arg, scan_scratch* IN_scratch);

// Takes a share of some file's ranges for the idle worker IN_w, within the
// policy's count of what may be in hand. Returns false when there was none
// this worker could take.
bool help(work_queue* IN_q, worker_state* IN_w);
