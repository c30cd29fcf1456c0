// The state the four rooms of the queue of candidates share, and the calls
// they make of one another: work_queue.cpp (the ordered ring, its printing),
// worker_pool.cpp (the workers: sleep, wake, growth), file_claims.cpp (files
// met again, decided in report order) and range_share.cpp (large files shared
// out in ranges). Nothing else includes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "identity_set.h"
#include "platform.h"
#include "read_policy.h"
#include "record_scan.h"
#include "walk_mode.h"
#include "work_context.h"

constexpr std::uint64_t k_none = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t k_changed_shards = 64;

struct queue_item {
    std::shared_ptr<dir_listing> dir; // null: report text
    std::shared_ptr<const std::string> prefix; // the directory's path and a separator
    std::string names;                         // the candidates', each ended by a zero byte
    std::vector<const char*> kinds;
    std::size_t count = 0;
    int met_again = 0;
    candidate_result result; // all of the candidates' text; `changed`, how many counted
    std::atomic<int> done{0};
};

// The ranges of one file, offered to workers with nothing else to do. Every
// range is read and written through the owner's open file: a name opened
// again could lead to another file by now.
struct share_job {
    range_fn fn;
    void* arg;
    const open_file* file; // the owner's
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> exhausted{false}; // every range has been taken
    std::mutex lock;
    std::condition_variable all_done;
    std::size_t finished = 0; // under lock
    int helpers = 0;          // under lock: threads that may still touch the job
};

struct read_ahead;

struct work_queue {
    walk_mode mode;
    read_ahead* ahead = nullptr; // directories to read when nothing else waits
    std::size_t chunk;
    std::vector<queue_item> ring;
    std::uint64_t mask;
    // Each on a cache line of its own: the walk writes the first, workers the
    // second, and sharing a line would make every write wait on the others.
    alignas(64) std::atomic<std::uint64_t> published{0}; // items [0, published) are filled
    alignas(64) std::atomic<std::uint64_t> claimed{0};   // the next item a worker takes
    alignas(64) std::atomic<std::uint64_t> printed{0}; // items [0, printed) are printed; by the walk's thread
    alignas(64) std::atomic<int> spinning{0};          // idle workers still looking for work
    alignas(64) int counted = 0;
    std::size_t queued_bytes = 0; // of the texts and paths waiting; the walk's thread alone
    std::vector<std::thread> threads;

    std::mutex lock;               // for the waits below and `jobs`
    std::condition_variable work;  // workers wait for items, ranges or the end
    std::condition_variable head;  // the walk's thread waits for the oldest item
    std::condition_variable order; // a candidate waits for earlier ones
    int workers = 0;               // started so far; the walk's thread alone
    int max_workers = 0;           // what the descriptors allow
    int cpus = 1;                  // the processors the workers may use
    std::chrono::steady_clock::time_point last_wall;
    double last_cpu = 0;
    std::atomic<int> sleepers{0};
    std::atomic<bool> waking{false}; // sleepers have been woken, and none is up yet
    // How many candidates may be in hand at once (see read_policy.h), and how
    // many are; measured as they finish, in windows.
    std::atomic<int> allowed{1};
    std::atomic<int> active{0};
    std::atomic<bool> one_thread{false};   // the policy wants the walk's thread alone
    std::atomic<bool> fast_storage{false}; // the first measure found storage fast
    std::atomic<bool> measuring{true};     // the policy still wants measures
    std::mutex policy_lock;                // for the five below
    read_policy policy;
    std::chrono::steady_clock::time_point window_start;
    long window_skip = 1; // completions still to come before the measure in progress starts
    long window_done = 0;
    long window_quick = 0; // of window_done, those handled in less than k_fast_seconds
    std::atomic<int> order_waiters{0};
    std::atomic<std::uint64_t> head_wanted{k_none};
    bool stopping = false;         // under lock
    std::atomic<bool> quit{false}; // the same, for spinning workers
    std::vector<share_job*> jobs;
    std::atomic<int> jobs_with_ranges{0}; // jobs some range of which no thread has taken yet

    // Files met again: the first name in report order decides their fate.
    std::mutex claims;
    // The files changed so far, in shards that workers seldom contend for.
    struct changed_shard {
        std::mutex lock;
        identity_set files;
    };
    changed_shard changed[k_changed_shards];
    std::set<std::uint64_t> pending_met_again;
    std::atomic<std::uint64_t> first_pending_met_again{k_none};
    std::atomic<std::uint64_t> first_met_again{k_none}; // the first ever queued
};

// What a worker thread owns.
struct worker_state {
    scan_scratch scratch;
    std::string path;        // the candidate's full path, made in place
    candidate_result result; // the candidate's, before it joins its batch's
};

// Handles the item IN_seq on the worker IN_w, then hands its slot back to the
// walk (work_queue.cpp).
void handle(work_queue* IN_q, worker_state* IN_w, std::uint64_t IN_seq);
