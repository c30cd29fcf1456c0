// What the handling of one candidate may ask of the walk that runs it: whether
// a file met again under another name is to be left alone, and workers with
// nothing else to do to share the ranges of a large file. The one-thread walk
// and the walk on several threads each fill it in their own way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

struct scan_scratch;

// What one range of a shared file runs: range IN_i of the job IN_arg, read
// through IN_file, the owner's open file, into the running thread's IN_scratch.
using range_fn = void (*)(void* IN_arg, std::size_t IN_i, const open_file& IN_file, scan_scratch* IN_scratch);

struct work_context {
    // Returns 1 when the file IN_id, which has IN_links names, was changed
    // earlier in this run (in the order of the report) and is to be left
    // alone; may wait for earlier candidates to finish first.
    int (*claim)(work_context* IN_ctx, const file_identity& IN_id, long IN_links);
    // Records that the file IN_id, with IN_links names, was changed.
    void (*changed)(work_context* IN_ctx, const file_identity& IN_id, long IN_links);
    // Waits until every earlier candidate is done: one of them may be this
    // file under another name, still open. Null: nothing can be.
    void (*wait_earlier)(work_context* IN_ctx);
    // Runs IN_fn(IN_arg, i, IN_file, scratch) for every i below IN_count, on
    // this thread (with IN_scratch) and on idle workers (with their own), all
    // through IN_file, and returns once all have returned. Null: this thread
    // only.
    void (*share)(work_context* IN_ctx, const open_file& IN_file, std::size_t IN_count, range_fn IN_fn,
                  void* IN_arg, scan_scratch* IN_scratch);
    void* owner;           // the walk's own state
    std::uint64_t seq;     // the candidate's place in the report
    int met_again;         // 1: reached through a link, or in a directory walked before
    std::size_t chunk;     // bytes read per step
    std::size_t range;     // files over twice this size are shared out in ranges of it; 0: never
    scan_scratch* scratch; // the running thread's own
    // Waits, before the file is opened, for the earlier candidates that may
    // be it under another name and that its claim would wait for anyway: on
    // Windows an earlier name cannot be opened while a later one holds the
    // file open, waiting for it. Null: nothing to wait for.
    void (*wait_to_open)(work_context* IN_ctx) = nullptr;
};
