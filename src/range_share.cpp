#include "range_share.h"

#include "worker_pool.h"

namespace {

// Says, once, that no range of the job is left to take: idle workers then
// stop looking for one.
void no_range_left(work_queue* IN_q, share_job* IN_job)
{
    if (!IN_job->exhausted.exchange(true))
        IN_q->jobs_with_ranges.fetch_sub(1);
}

// Runs the job's ranges until none is left, through the owner's file. Returns
// how many this thread ran.
std::size_t run_ranges(work_queue* IN_q, share_job* IN_job, scan_scratch* IN_scratch)
{
    std::size_t ran = 0;
    for (std::size_t i = IN_job->next.fetch_add(1); i < IN_job->count; i = IN_job->next.fetch_add(1)) {
        // The last one taken: no worker need wait for the others to find so.
        if (i + 1 == IN_job->count)
            no_range_left(IN_q, IN_job);
        IN_job->fn(IN_job->arg, i, *IN_job->file, IN_scratch);
        ++ran;
    }
    no_range_left(IN_q, IN_job);
    return ran;
}

} // namespace

void queue_share(work_context* IN_ctx, const open_file& IN_file, std::size_t IN_count, range_fn IN_fn,
                 void* IN_arg, scan_scratch* IN_scratch)
{
    work_queue* q = static_cast<work_queue*>(IN_ctx->owner);
    share_job job;
    job.fn = IN_fn;
    job.arg = IN_arg;
    job.file = &IN_file;
    job.count = IN_count;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        q->jobs.push_back(&job);
        q->jobs_with_ranges.fetch_add(1);
        q->work.notify_all();
    }
    std::size_t ran = run_ranges(q, &job, IN_scratch);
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

bool help(work_queue* IN_q, worker_state* IN_w)
{
    // A helper reads as a handler does: within the policy's count, so that
    // storage found to serve one reader best gets one.
    if (!take_permit(IN_q))
        return false;
    share_job* job = nullptr;
    {
        std::lock_guard<std::mutex> guard(IN_q->lock);
        for (share_job* j : IN_q->jobs)
            if (j->next.load() < j->count) {
                job = j;
                std::lock_guard<std::mutex> job_guard(job->lock);
                ++job->helpers;
                break;
            }
    }
    if (job == nullptr) {
        return_permit(IN_q);
        return false;
    }
    std::size_t ran = run_ranges(IN_q, job, &IN_w->scratch);
    return_permit(IN_q);
    std::lock_guard<std::mutex> guard(job->lock);
    job->finished += ran;
    --job->helpers;
    job->all_done.notify_all();
    return true;
}
