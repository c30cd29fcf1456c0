#include "range_share.h"

#include <atomic>
#include <vector>

#include "sync.h"

namespace {

// The ranges of one file, offered to helpers.
struct share_job {
    range_fn fn;
    void* arg;
    const open_file* file; // the owner's
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> exhausted{false}; // every range has been taken
    vlq_mutex lock;
    vlq_cond all_done;
    std::size_t finished GUARDED_BY(lock) = 0;
    int helpers GUARDED_BY(lock) = 0; // threads that may still touch the job
};

} // namespace

struct share_board {
    void (*offered)(void*) = nullptr;
    void* offered_arg = nullptr;
    vlq_mutex lock;
    std::vector<share_job*> jobs GUARDED_BY(lock);
    std::atomic<int> with_ranges{0}; // jobs some range of which no thread has taken yet
};

namespace {

// Says, once, that no range of the job is left to take: helpers then stop
// looking for one.
void no_range_left(share_board* IN_board, share_job* IN_job)
{
    if (!IN_job->exhausted.exchange(true))
        IN_board->with_ranges.fetch_sub(1);
}

// Runs the job's ranges until none is left, through the owner's file. Returns
// how many this thread ran.
std::size_t run_ranges(share_board* IN_board, share_job* IN_job, scan_scratch* IN_scratch)
{
    std::size_t ran = 0;
    for (std::size_t i = IN_job->next.fetch_add(1); i < IN_job->count; i = IN_job->next.fetch_add(1)) {
        // The last one taken: no helper need wait for the others to find so.
        if (i + 1 == IN_job->count)
            no_range_left(IN_board, IN_job);
        IN_job->fn(IN_job->arg, i, *IN_job->file, IN_scratch);
        ++ran;
    }
    no_range_left(IN_board, IN_job);
    return ran;
}

} // namespace

share_board* share_start(void (*IN_offered)(void*), void* IN_arg)
{
    share_board* b = new share_board;
    b->offered = IN_offered;
    b->offered_arg = IN_arg;
    return b;
}

void share_stop(share_board* IN_board)
{
    delete IN_board;
}

void share_run(share_board* IN_board, const open_file& IN_file, std::size_t IN_count, range_fn IN_fn,
               void* IN_arg, scan_scratch* IN_scratch)
{
    share_job job;
    job.fn = IN_fn;
    job.arg = IN_arg;
    job.file = &IN_file;
    job.count = IN_count;
    {
        vlq_lock guard(IN_board->lock);
        IN_board->jobs.push_back(&job);
        IN_board->with_ranges.fetch_add(1);
    }
    IN_board->offered(IN_board->offered_arg);
    std::size_t ran = run_ranges(IN_board, &job, IN_scratch);
    {
        vlq_lock guard(IN_board->lock);
        for (std::size_t i = 0; i < IN_board->jobs.size(); ++i)
            if (IN_board->jobs[i] == &job) {
                IN_board->jobs.erase(IN_board->jobs.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
    vlq_lock guard(job.lock);
    job.finished += ran;
    while (job.finished < job.count || job.helpers > 0)
        job.all_done.wait(job.lock);
}

bool share_help(share_board* IN_board, scan_scratch* IN_scratch)
{
    share_job* job = nullptr;
    {
        vlq_lock guard(IN_board->lock);
        for (share_job* j : IN_board->jobs)
            if (j->next.load() < j->count) {
                job = j;
                vlq_lock job_guard(job->lock);
                ++job->helpers;
                break;
            }
    }
    if (job == nullptr)
        return false;
    std::size_t ran = run_ranges(IN_board, job, IN_scratch);
    vlq_lock guard(job->lock);
    job->finished += ran;
    --job->helpers;
    job->all_done.notify_all();
    return true;
}

bool share_waiting(const share_board* IN_board)
{
    return IN_board->with_ranges.load() > 0;
}
