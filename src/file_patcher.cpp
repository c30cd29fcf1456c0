#include "file_patcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "report.h"

int mode_ALL = 0;
char scr_oldname[17];
char scr_newname[17];

enum class patch_result { done, read_failed, write_failed };

namespace {

// Opens tried again, 2 ms apart, while the file is held by another handle:
// a later name of it lets go within a moment; another program may not.
constexpr int k_open_tries = 50;

// Where the fields found in one range of a file are written.
struct field_writer {
    const open_file* file;
    // The file's status as it was read: a file of any other size was changed
    // meanwhile. Its times of change are those the last batch of the run's
    // own writes that more reads follow left, if any; guarded by `lock` where
    // there is one.
    file_status* seen;
    bool let_go;                    // the hold ends with each batch: more of the file is read after it
    std::mutex* lock;               // taken around each batch when several threads write the file
    long long hold_below;           // fields starting below this are held back (see patch_in_ranges)
    long long hold_above;           // and those starting above this
    std::vector<std::size_t>* held; // file offsets of the fields held back
    std::atomic<int>* ret;          // fields written
    const std::atomic<int>* stop;   // set when another range failed: give up early
};

} // namespace

// True while the file has the size of its status and the times of change
// last seen: a file rewritten in place by another program keeps its size,
// and the fields found in what was read may now lie elsewhere.
static bool still_as_seen(const field_writer& IN_w)
{
    file_status now;
    return file_stat(*IN_w.file, &now) == 0 && now.size == IN_w.seen->size &&
           now.modified == IN_w.seen->modified && now.changed == IN_w.seen->changed;
}

// Takes the file's times of change after the run's own writes, for the next
// look to compare with. Returns 0, or -1 on failure.
static int see_own_writes(const field_writer& IN_w)
{
    file_status now;
    if (file_stat(*IN_w.file, &now) != 0)
        return -1;
    IN_w.seen->modified = now.modified;
    IN_w.seen->changed = now.changed;
    return 0;
}

// Writes the new name over the fields at IN_fields (offsets from IN_base), in
// order, each only while the file still has the size of its status, just
// before its write: a file cut short by another program, at any moment, must
// not be extended by them, nor a file made longer be written on what it
// held before. No call makes a write conditional on the file's size; the
// file is held while its fields are written, where the system can hold it,
// so that no other program cuts it between a check and its write. Its times
// of change are compared before the first write of the batch only: held, no
// other program writes it meanwhile; not held, the times after a write are
// the run's own, which some network filesystems tell only once the write has
// reached the server, and a look before the next write would take them for
// another program's.
static patch_result write_held(const field_writer& IN_w, const std::vector<std::size_t>& IN_fields,
                               long long IN_base)
{
    const unsigned char* new_field = reinterpret_cast<const unsigned char*>(scr_newname);
    bool wrote = false;
    for (std::size_t field : IN_fields) {
        long long at = IN_base + static_cast<long long>(field);
        if (at < IN_w.hold_below || at > IN_w.hold_above) {
            IN_w.held->push_back(static_cast<std::size_t>(at));
            continue;
        }
        long long now = 0;
        if (!wrote) {
            if (!still_as_seen(IN_w))
                return patch_result::write_failed;
        } else if (file_size_now(*IN_w.file, &now) != 0 || now != IN_w.seen->size) {
            return patch_result::write_failed;
        }
        if (file_write_at(*IN_w.file, new_field, k_field_size, at) != 0)
            return patch_result::write_failed;
        wrote = true;
        IN_w.ret->fetch_add(1, std::memory_order_relaxed);
    }
    // The next batch, after more reads, compares with the times the run's own
    // writes left, seen while the file is still held.
    if (wrote && IN_w.let_go && see_own_writes(IN_w) != 0)
        return patch_result::write_failed;
    return patch_result::done;
}

static patch_result write_fields(const field_writer& IN_w, const std::vector<std::size_t>& IN_fields,
                                 long long IN_base)
{
    if (IN_fields.empty())
        return patch_result::done;
    std::unique_lock<std::mutex> guard;
    if (IN_w.lock != nullptr)
        guard = std::unique_lock<std::mutex>(*IN_w.lock);
    const bool held = file_hold(*IN_w.file) == 1;
    const patch_result r = write_held(IN_w, IN_fields, IN_base);
    // Read on while held, the file would keep waiting whoever must open it
    // to let that read go on (an on-access scanner). A file read whole
    // already is let go when it is closed, a call saved.
    if (held && IN_w.let_go)
        file_let_go(*IN_w.file);
    return r;
}

// The rename's sink: the fields of each step are written once it is scanned.
static int write_step(void* IN_writer, const unsigned char*, long long IN_base,
                      const std::vector<std::size_t>& IN_fields)
{
    return write_fields(*static_cast<const field_writer*>(IN_writer), IN_fields, IN_base) ==
                   patch_result::done
               ? 0
               : -1;
}

// Scans the fields that start in [IN_from, IN_to) and writes those that match.
static patch_result scan_range(const field_writer& IN_w, long long IN_size, long long IN_from,
                               long long IN_to, std::size_t IN_chunk, scan_scratch* IN_scratch)
{
    scan_result r =
        scan_record_range(*IN_w.file, IN_size, IN_from, IN_to, IN_chunk, mode_ALL,
                          reinterpret_cast<const unsigned char*>(scr_oldname),
                          field_sink{write_step, const_cast<field_writer*>(&IN_w)}, IN_w.stop, IN_scratch);
    return r == scan_result::read_failed ? patch_result::read_failed
           : r == scan_result::stopped   ? patch_result::write_failed
                                         : patch_result::done;
}

namespace {

// A large file shared out in ranges among threads.
struct range_job {
    long long size;
    long long range;
    std::size_t count;
    std::size_t chunk;
    std::mutex lock;
    file_status seen; // the file's status, its times as the writers last left them: guarded by lock
    std::atomic<int> ret{0};
    std::atomic<int> stop{0};
    std::mutex held_lock; // for the three below
    std::vector<std::size_t> held;
    std::size_t failed_at = ~std::size_t{0};   // the first range that failed
    patch_result failure = patch_result::done; // its result
};

void scan_one_range(void* IN_job, std::size_t IN_i, const open_file& IN_file, scan_scratch* IN_scratch)
{
    range_job& job = *static_cast<range_job*>(IN_job);
    const long long from = static_cast<long long>(IN_i) * job.range;
    const long long to = IN_i + 1 == job.count ? job.size - 15 : from + job.range;
    std::vector<std::size_t> held;
    // A field within reach of a neighbour's bytes waits until every range has
    // been read: written now, it could change what the neighbour decides on.
    field_writer w{&IN_file,
                   &job.seen,
                   true,
                   &job.lock,
                   IN_i == 0 ? -1 : from + 15,
                   IN_i + 1 == job.count ? job.size : to - 32,
                   &held,
                   &job.ret,
                   &job.stop};
    patch_result r = scan_range(w, job.size, from, to, job.chunk, IN_scratch);
    if (r != patch_result::done)
        job.stop.store(1);
    std::lock_guard<std::mutex> guard(job.held_lock);
    if (r != patch_result::done && IN_i < job.failed_at) {
        job.failed_at = IN_i;
        job.failure = r;
    }
    job.held.insert(job.held.end(), held.begin(), held.end());
}

} // namespace

// Patches the open file in ranges of IN_ctx->range bytes that idle workers
// share; the same fields as one scan of the whole file, decided on the same
// bytes as read.
static patch_result patch_in_ranges(const open_file& IN_file, const file_status& IN_status,
                                    work_context* IN_ctx, scan_scratch* IN_scratch, int* IN_ret)
{
    const long long IN_size = IN_status.size;
    range_job job;
    job.size = IN_size;
    job.seen = IN_status;
    job.range = static_cast<long long>(IN_ctx->range);
    job.count = static_cast<std::size_t>((IN_size - 15 + job.range - 1) / job.range);
    job.chunk = IN_ctx->chunk;
    IN_ctx->share(IN_ctx, IN_file, job.count, scan_one_range, &job, IN_scratch);
    *IN_ret = job.ret.load();
    if (job.failure != patch_result::done)
        return job.failure;
    std::sort(job.held.begin(), job.held.end());
    std::atomic<int> ret{0};
    std::vector<std::size_t> none;
    field_writer w{&IN_file, &job.seen, false, nullptr, -1, IN_size, &none, &ret, nullptr};
    patch_result r = write_fields(w, job.held, 0);
    *IN_ret += ret.load();
    return r;
}

// Adds the message IN_message naming IN_file to IN_messages, or prints it
// when IN_messages is null.
static int failure(const char* IN_message, const char* IN_file, std::string* IN_messages)
{
    std::string line;
    std::string* out = IN_messages != nullptr ? IN_messages : &line;
    out->append(IN_message);
    report_add_name(out, IN_file);
    out->push_back('\n');
    if (IN_messages == nullptr)
        report_write(line);
    return -1;
}

// Takes the status of the open file IN_handle, named IN_file in messages;
// closes it when that fails.
static int stat_open_file(open_file* IN_handle, const char* IN_file, std::string* IN_messages,
                          file_status* IN_status)
{
    if (file_stat(*IN_handle, IN_status) == 0)
        return 0;
    IN_handle->close();
    return failure("Impossible de lire le fichier ", IN_file, IN_messages);
}

// Patches the open file IN_handle, whose status is IN_status, named IN_file in
// messages, reading IN_chunk bytes per step into IN_scratch.
static int patch_open_file(open_file* IN_handle, const file_status& IN_status, const char* IN_file,
                           work_context* IN_ctx, std::string* IN_messages, std::size_t IN_chunk,
                           scan_scratch* IN_scratch)
{
    // Reached again through another name: its fields were decided the first time.
    if (IN_ctx != nullptr && IN_ctx->claim != nullptr &&
        IN_ctx->claim(IN_ctx, IN_status.id, IN_status.links) == 1)
        return 0;
    int ret = 0;
    patch_result result;
    if (IN_ctx != nullptr && IN_ctx->share != nullptr && IN_ctx->range > 0 &&
        IN_status.size > 2 * static_cast<long long>(IN_ctx->range)) {
        result = patch_in_ranges(*IN_handle, IN_status, IN_ctx, IN_scratch, &ret);
    } else {
        std::atomic<int> written{0};
        std::vector<std::size_t> unused;
        // One read takes a file no larger than a chunk: no read after its writes.
        const bool read_on = IN_status.size > static_cast<long long>(IN_chunk);
        file_status seen = IN_status;
        field_writer w{IN_handle, &seen, read_on, nullptr, -1, IN_status.size, &unused, &written, nullptr};
        result = scan_range(w, IN_status.size, 0, IN_status.size - 15, IN_chunk, IN_scratch);
        ret = written.load();
    }
    // Cut short or made longer by another program after the fields were
    // written: they may be gone with the end it lost, and the file is not
    // what was patched.
    long long now = 0;
    if (result == patch_result::done && ret > 0 &&
        (file_size_now(*IN_handle, &now) != 0 || now != IN_status.size))
        result = patch_result::write_failed;
    // Closing can be where a deferred write reports that it failed.
    int closed = IN_handle->close();
    if (result == patch_result::read_failed)
        return failure("Impossible de lire le fichier ", IN_file, IN_messages);
    if (result == patch_result::write_failed || closed != 0)
        return failure("Impossible de modifier le fichier ", IN_file, IN_messages);
    if (ret > 0 && IN_ctx != nullptr && IN_ctx->changed != nullptr)
        IN_ctx->changed(IN_ctx, IN_status.id, IN_status.links);
    return ret;
}

int patch_file(const char* IN_file, std::size_t IN_chunk, work_context* IN_ctx)
{
    open_file handle;
    if (file_open_rw(nullptr, IN_file, &handle) != 0)
        return failure("Impossible d'ouvrir le fichier ", IN_file, nullptr);
    file_status status;
    if (stat_open_file(&handle, IN_file, nullptr, &status) != 0)
        return -1;
    scan_scratch own;
    scan_scratch* scratch = IN_ctx != nullptr && IN_ctx->scratch != nullptr ? IN_ctx->scratch : &own;
    return patch_open_file(&handle, status, IN_file, IN_ctx, nullptr,
                           IN_ctx != nullptr ? IN_ctx->chunk : IN_chunk, scratch);
}

// Opens IN_name in IN_parent, trying again while it is held by another
// handle (-2): a later name of the file lets go within a moment, as long as
// it takes to find that the file has more than one name.
static int open_while_held(const dir_listing& IN_parent, const char* IN_name, open_file* IN_handle)
{
    int opened = file_open_rw(&IN_parent, IN_name, IN_handle);
    for (int tries = 0; opened == -2 && tries < k_open_tries; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        opened = file_open_rw(&IN_parent, IN_name, IN_handle);
    }
    return opened;
}

int patch_file_in(const dir_listing& IN_parent, const char* IN_name, const char* IN_file,
                  work_context* IN_ctx, std::string* IN_messages)
{
    if (IN_ctx != nullptr && IN_ctx->wait_to_open != nullptr)
        IN_ctx->wait_to_open(IN_ctx);
    open_file handle;
    int opened = file_open_rw(&IN_parent, IN_name, &handle);
    // Held by a worker that has this file under an earlier name (open, on
    // Windows; being written, on Linux): once that is done, its turn comes.
    // A later name may hold it for a moment too, as long as it takes to find
    // it has more than one name (below). Another program may hold it for a
    // moment as well, on one thread or several: what it holds longer fails.
    if (opened == -2) {
        if (IN_ctx != nullptr && IN_ctx->wait_earlier != nullptr)
            IN_ctx->wait_earlier(IN_ctx);
        opened = open_while_held(IN_parent, IN_name, &handle);
    }
    if (opened != 0)
        return failure("Impossible d'ouvrir le fichier ", IN_file, IN_messages);
    file_status status;
    if (stat_open_file(&handle, IN_file, IN_messages, &status) != 0)
        return -1;
    // A file with more than one name waits for every earlier candidate
    // before it is claimed: not holding it open meanwhile, so that an
    // earlier name can be opened. What is opened again may be another file
    // by then: its status is taken again.
    if (status.links > 1 && IN_ctx != nullptr && IN_ctx->wait_to_open != nullptr &&
        IN_ctx->wait_earlier != nullptr) {
        handle.close();
        IN_ctx->wait_earlier(IN_ctx);
        if (open_while_held(IN_parent, IN_name, &handle) != 0)
            return failure("Impossible d'ouvrir le fichier ", IN_file, IN_messages);
        if (stat_open_file(&handle, IN_file, IN_messages, &status) != 0)
            return -1;
    }
    scan_scratch own;
    scan_scratch* scratch = IN_ctx != nullptr && IN_ctx->scratch != nullptr ? IN_ctx->scratch : &own;
    return patch_open_file(&handle, status, IN_file, IN_ctx, IN_messages,
                           IN_ctx != nullptr ? IN_ctx->chunk : k_patch_chunk, scratch);
}
