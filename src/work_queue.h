// The walk on several threads: what the walk hands over (report text, and
// candidates in batches) is handled by workers while it goes on, and printed
// in the order the walk met it, so that the report is the one a single
// thread would print. This room decides what a worker does next, within
// what the read policy lets be in hand at once: a batch (ordered_ring.h), a
// directory ahead of the walk (read_ahead.h), the ranges of a large file
// (range_share.h); the threads are a task pool's (task_pool.h), files met
// again are decided by file_claims.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "identity_set.h"
#include "walk_mode.h"
#include "platform.h"
#include "work_context.h"

struct work_queue;

struct read_ahead;

// Starts IN_workers threads (one per usable processor) handling candidates
// with IN_mode, and up to IN_max_workers when their reads wait on storage;
// at most IN_window items (batches of candidates and report text) wait to be
// printed, each worker reading IN_chunk bytes per step. Workers with nothing
// else to do read directories ahead of the walk from IN_ahead (may be null).
// Returns null when no thread starts.
work_queue* queue_start(const walk_mode& IN_mode, int IN_workers, int IN_max_workers, std::size_t IN_window,
                        std::size_t IN_chunk, read_ahead* IN_ahead);

// Appends report text that needs no work, in report order.
void queue_text(work_queue* IN_queue, const std::string& IN_text);

// Candidates of one directory, gathered by the walk and handed over together.
struct queue_batch {
    std::string names;              // each ended by a zero byte
    std::vector<const char*> kinds; // their kind labels
    std::size_t count = 0;
    int met_again = 0; // 1: it may be a file already met under another name (then it is alone)
};

// Adds the candidate IN_name, of kind label IN_kind, to IN_batch.
void queue_batch_add(queue_batch* IN_batch, const char* IN_name, const char* IN_kind);

// Appends the candidates of IN_batch, all in the directory IN_dir (kept open
// until they have been handled) whose entries' full paths start with
// IN_prefix; IN_batch is left empty.
void queue_candidates(work_queue* IN_queue, const std::shared_ptr<dir_listing>& IN_dir,
                      const std::shared_ptr<const std::string>& IN_prefix, queue_batch* IN_batch);

// Wakes every worker when candidates, or directories to read ahead, wait:
// called before the walk does what may keep it from queueing more for a
// while (opening a directory).
void queue_wake(work_queue* IN_queue);

// Prints what has been handled in order so far. With IN_wait, first waits for
// the oldest item not yet printed. Returns the number of items still waiting.
std::size_t queue_print(work_queue* IN_queue, bool IN_wait);

// True once the policy wants the walk's own thread alone to handle what
// follows (storage that several readers do not serve faster): the walk then
// finishes the queue and goes on by itself.
bool queue_wants_one_thread(const work_queue* IN_queue);

// True once the policy found storage that serves files in microseconds.
bool queue_storage_fast(const work_queue* IN_queue);

// Waits for every item, prints them, stops the workers and frees the queue;
// adds the files changed to IN_changed (may be null), for what the walk's own
// thread handles after. Returns the number of candidates that counted.
int queue_finish(work_queue* IN_queue, identity_set* IN_changed = nullptr);
