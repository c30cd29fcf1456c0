// Large files shared out in ranges: the worker that has such a file offers
// its ranges, idle workers take some, each on the file opened again in its
// own descriptor table and checked to be the same file; the owner returns only
// once every range is done and no helper holds the job any more. Part of the
// queue (see work_queue_state.h).
#pragma once

#include <cstddef>

#include "work_queue_state.h"

// Files larger than twice this are shared out in ranges of it.
constexpr std::size_t k_range = std::size_t{4} << 20;

// The work context's `share` for a candidate handled from the queue: runs
// IN_fn(IN_arg, i, file) for every i below IN_count on this thread and on
// idle workers, and returns once all have returned and no helper holds the job.
void queue_share(work_context* IN_ctx, const open_file& IN_file, const file_identity& IN_id,
                 std::size_t IN_count, void (*IN_fn)(void*, std::size_t, const open_file&), void* IN_arg);

// Takes a share of some file's ranges for the idle worker IN_w. Returns false
// when there was none this worker could take.
bool help(work_queue* IN_q, worker_state* IN_w);
