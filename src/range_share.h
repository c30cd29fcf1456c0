// Large files shared out in ranges: the thread that has such a file offers
// its ranges and runs them itself while helpers take some, all reading and
// writing through the owner's open file; the owner returns only once every
// range is done and no helper holds the job any more. Who helps, and when,
// is not its concern: it tells whoever it was given when ranges are offered.
#pragma once

#include <cstddef>

#include "work_context.h"

// Files larger than twice this are shared out in ranges of it.
constexpr std::size_t k_range = std::size_t{4} << 20;

struct share_board;

// IN_offered(IN_arg) is called when ranges are offered that nobody has taken.
share_board* share_start(void (*IN_offered)(void*), void* IN_arg);
void share_stop(share_board* IN_board);

// Runs IN_fn(IN_arg, i, IN_file, scratch) for every i below IN_count: on this
// thread with IN_scratch, and on helpers with theirs. Returns once all have
// returned and no helper holds the job.
void share_run(share_board* IN_board, const open_file& IN_file, std::size_t IN_count, range_fn IN_fn,
               void* IN_arg, scan_scratch* IN_scratch);

// A helper's: runs ranges of some file offered until it has none left.
// Returns false when there was none to take.
bool share_help(share_board* IN_board, scan_scratch* IN_scratch);

// Whether some file offered has ranges that no thread has taken.
bool share_waiting(const share_board* IN_board);
