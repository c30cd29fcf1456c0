/*
 * Runs a pool of threads that open and read directories offered by one calling thread. A request
 * goes from waiting to reading to read or unusable; the mutex guards the queue and these states,
 * while the reading itself is done unlocked. The caller offers, then takes or drops, and both of
 * these wait on done while a lister is at a request concerned. prefetch_stop ends the pool and
 * frees everything.
 */
#include "dir_prefetch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

enum class request_state { waiting, reading, read, unusable };

// Held by unique_ptr, so its address stays the same when the deque changes around it. The shared
// parent keeps that listing alive as long as the request exists.
struct prefetch_request {
    std::shared_ptr<dir_listing> parent;
    std::string name;
    std::shared_ptr<dir_listing> listing;
    std::vector<listed_entry> entries;
    request_state state = request_state::waiting;
};

} // namespace

struct dir_prefetch {
    std::mutex lock;
    std::condition_variable work; // listers wait for offers
    std::condition_variable done; // the walk waits for a lister at a request
    // In the order offered. Only the walk's thread erases them, never one a
    // lister is reading: a lister may then hold it without the lock.
    std::deque<std::unique_ptr<prefetch_request>> requests;
    std::size_t most = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
};

namespace {

// Opens and reads the directory IN_r asks for. Returns its state once read.
request_state read_ahead(prefetch_request* IN_r)
{
    // Runs without the lock: while the state is reading, this lister alone touches the listing and
    // entries.
    if (dir_open(IN_r->parent.get(), IN_r->name.c_str(), IN_r->listing.get()) != dir_open_result::opened)
        return request_state::unusable;
    entry_type type = entry_type::unknown;
    while (const char* name = dir_next(IN_r->listing.get(), &type)) {
        // Checked before adding, so exactly 4096 entries are still usable and the next one makes
        // the request unusable.
        if (IN_r->entries.size() == k_prefetch_entries)
            return request_state::unusable;
        IN_r->entries.push_back(listed_entry{name, type});
    }
    return dir_read_failed(*IN_r->listing) == 1 ? request_state::unusable : request_state::read;
}

// Takes the oldest waiting request each time. The queue is searched under the lock before each
// wait, so an offer made while all listers are busy is found later without a wake-up.
void lister(dir_prefetch* IN_p)
{
    std::unique_lock<std::mutex> guard(IN_p->lock);
    while (!IN_p->stopping) {
        prefetch_request* next = nullptr;
        for (const auto& r : IN_p->requests)
            if (r->state == request_state::waiting) {
                next = r.get();
                break;
            }
        if (next == nullptr) {
            IN_p->work.wait(guard);
            continue;
        }
        next->state = request_state::reading;
        guard.unlock();
        const request_state got = read_ahead(next);
        guard.lock();
        // Set under the lock after the entries are written, so whoever sees the new state under
        // the lock also sees the entries.
        next->state = got;
        IN_p->done.notify_all();
    }
}

// The request for IN_name of IN_parent, with its lister done; end() if none.
std::deque<std::unique_ptr<prefetch_request>>::iterator settled(dir_prefetch* IN_p,
                                                                std::unique_lock<std::mutex>* IN_guard,
                                                                const dir_listing* IN_parent,
                                                                const std::string& IN_name)
{
    for (;;) {
        auto it = IN_p->requests.begin();
        while (it != IN_p->requests.end() && !((*it)->parent.get() == IN_parent && (*it)->name == IN_name))
            ++it;
        if (it == IN_p->requests.end() || (*it)->state != request_state::reading)
            return it;
        // Any lister that finishes wakes this wait, perhaps for another request, so the search and
        // the state test start over.
        IN_p->done.wait(*IN_guard);
    }
}

} // namespace

dir_prefetch* prefetch_start(int IN_threads, std::size_t IN_most)
{
    dir_prefetch* p = new dir_prefetch;
    p->most = IN_most < 1 ? 1 : IN_most;
    for (int i = 0; i < IN_threads; ++i) {
        // A thread that cannot be started is no error by itself: the pool runs with those already
        // started, and null is returned only when there are none.
        try {
            p->threads.emplace_back(lister, p);
        } catch (...) {
            break;
        }
    }
    if (p->threads.empty()) {
        delete p;
        return nullptr;
    }
    return p;
}

int prefetch_room(const dir_prefetch* IN_p)
{
    // Read by the walk's thread, the only one that adds or removes requests.
    return IN_p->requests.size() < IN_p->most ? 1 : 0;
}

// Does not check the limit itself; prefetch_room is to be asked first.
void prefetch_offer(dir_prefetch* IN_p, const std::shared_ptr<dir_listing>& IN_parent,
                    const std::string& IN_name, std::shared_ptr<dir_listing> IN_into)
{
    auto r = std::make_unique<prefetch_request>();
    r->parent = IN_parent;
    r->name = IN_name;
    r->listing = std::move(IN_into);
    std::lock_guard<std::mutex> guard(IN_p->lock);
    IN_p->requests.push_back(std::move(r));
    IN_p->work.notify_one();
}

int prefetch_take(dir_prefetch* IN_p, const dir_listing* IN_parent, const std::string& IN_name,
                  std::shared_ptr<dir_listing>* IN_out, std::vector<listed_entry>* IN_entries)
{
    // Declared outside the locked block, so that a request not handed over is destroyed after the
    // lock is released.
    std::unique_ptr<prefetch_request> r;
    {
        std::unique_lock<std::mutex> guard(IN_p->lock);
        auto it = settled(IN_p, &guard, IN_parent, IN_name);
        if (it == IN_p->requests.end())
            return 0;
        // A request still waiting is removed too, so no lister begins it once the caller has been
        // told 0.
        r = std::move(*it);
        IN_p->requests.erase(it);
    }
    if (r->state != request_state::read)
        return 0;
    *IN_out = std::move(r->listing);
    *IN_entries = std::move(r->entries);
    return 1;
}

void prefetch_drop(dir_prefetch* IN_p, const dir_listing* IN_parent)
{
    std::vector<std::unique_ptr<prefetch_request>> gone;
    {
        std::unique_lock<std::mutex> guard(IN_p->lock);
        // Requests not being read are removed at once. Those being read must stay, as a lister
        // holds a plain pointer to them, so the pass repeats after each wake-up until none is
        // left.
        for (;;) {
            bool reading = false;
            for (auto it = IN_p->requests.begin(); it != IN_p->requests.end();) {
                if ((*it)->parent.get() != IN_parent) {
                    ++it;
                } else if ((*it)->state == request_state::reading) {
                    reading = true;
                    ++it;
                } else {
                    gone.push_back(std::move(*it));
                    it = IN_p->requests.erase(it);
                }
            }
            if (!reading)
                break;
            IN_p->done.wait(guard);
        }
    }
    // Their listings close here, on the walk's thread, outside the lock.
}

void prefetch_stop(dir_prefetch* IN_p)
{
    {
        std::lock_guard<std::mutex> guard(IN_p->lock);
        // Set under the lock, so a lister cannot test the flag, miss the notification and then
        // sleep for good. One that is reading finishes its directory first, and the joins must
        // precede the delete.
        IN_p->stopping = true;
        IN_p->work.notify_all();
    }
    for (std::thread& t : IN_p->threads)
        t.join();
    delete IN_p;
}
