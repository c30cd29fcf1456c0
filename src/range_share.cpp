#include "range_share.h"

#include "worker_pool.h"

namespace {

// Runs the job's ranges on IN_file until none is left. Returns how many this
// thread ran.
std::size_t run_ranges(work_queue* IN_q, share_job* IN_job, const open_file& IN_file)
{
    std::size_t ran = 0;
    for (std::size_t i = IN_job->next.fetch_add(1); i < IN_job->count; i = IN_job->next.fetch_add(1)) {
        IN_job->fn(IN_job->arg, i, IN_file);
        ++ran;
    }
    // The first to find none left says so: idle workers then stop looking.
    if (!IN_job->exhausted.exchange(true))
        IN_q->jobs_with_ranges.fetch_sub(1);
    return ran;
}

} // namespace

void queue_share(work_context* IN_ctx, const open_file& IN_file, const file_identity& IN_id,
                 std::size_t IN_count, void (*IN_fn)(void*, std::size_t, const open_file&), void* IN_arg)
{
    work_queue* q = static_cast<work_queue*>(IN_ctx->owner);
    share_job job;
    job.fn = IN_fn;
    job.arg = IN_arg;
    job.file = &IN_file;
    job.id = IN_id;
    job.item = &q->ring[IN_ctx->seq & q->mask];
    job.count = IN_count;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        q->jobs.push_back(&job);
        q->jobs_with_ranges.fetch_add(1);
        q->work.notify_all();
    }
    std::size_t ran = run_ranges(q, &job, IN_file);
    {
        std::lock_guard<std::mutex> guard(q->lock);
        for (std::size_t i = 0; i < q->jobs.size(); ++i)
            if (q->jobs[i] == &job) {
                q->jobs.erase(q->jobs.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
    std::unique_lock<std::mutex> guard(job.lock);
    job.finished += ran;
    while (job.finished < job.count || job.helpers > 0)
        job.all_done.wait(guard);
}

// Takes a share of some file's ranges. Returns false when there was none this
// worker could take.
bool help(work_queue* IN_q, worker_state* IN_w)
{
    share_job* job = nullptr;
    {
        std::lock_guard<std::mutex> guard(IN_q->lock);
        for (share_job* j : IN_q->jobs)
            if (j->next.load() < j->count && j != IN_w->unusable) {
                job = j;
                std::lock_guard<std::mutex> job_guard(job->lock);
                ++job->helpers;
                break;
            }
    }
    if (job == nullptr)
        return false;
    // In a table of its own, the worker opens the file again by its names;
    // when that is not the same file, it leaves the ranges to the others.
    open_file mine;
    const open_file* file = job->file;
    bool usable = true;
    if (IN_w->own_table) {
        const dir_listing* dir = worker_dir(IN_w, *job->item);
        file_status status;
        usable = dir != nullptr && file_open_rw(dir, job->item->name.c_str(), &mine) == 0 &&
                 file_stat(mine, &status) == 0 && status.id == job->id;
        file = &mine;
    }
    std::size_t ran = usable ? run_ranges(IN_q, job, *file) : 0;
    mine.close();
    if (!usable)
        IN_w->unusable = job; // not to be tried again
    std::lock_guard<std::mutex> guard(job->lock);
    job->finished += ran;
    --job->helpers;
    job->all_done.notify_all();
    return usable;
}
