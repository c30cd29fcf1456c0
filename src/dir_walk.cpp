#include "dir_walk.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "file_claims.h"
#include "identity_set.h"
#include "read_ahead.h"
#include "record_scan.h"
#include "report.h"
#include "walk_path.h"
#include "work_queue.h"

int mode_R = 1;

namespace {

// Items printed in order may wait this many behind the oldest one in hand.
constexpr std::size_t k_queue_window = 1024;
// Bytes each worker reads per step: the buffers of all workers stay small.
constexpr std::size_t k_worker_chunk = std::size_t{256} << 10;
// Candidates of one directory travel to the workers together, so that
// handing them over costs little per candidate: this many at most, and few
// enough that each worker has a couple of batches of a directory. On storage
// that serves files in microseconds a batch is the most in any case: a
// candidate's share of a handover would otherwise be a good part of what it
// costs, and the directories the walk lists ahead keep every worker busy.
constexpr std::size_t k_batch = 32;
constexpr std::size_t k_batch_names = 4096;

std::size_t batch_size(std::size_t IN_entries, int IN_workers, bool IN_fast)
{
    if (IN_fast)
        return k_batch;
    const std::size_t n = IN_entries / (2 * static_cast<std::size_t>(IN_workers));
    return n < 1 ? 1 : n > k_batch ? k_batch : n;
}

// Returns the kind label of a candidate name, or null for any other name.
const char* kind_label(const char* IN_name)
{
    std::size_t len = std::strlen(IN_name);
    if (len <= 4)
        return nullptr;
    const char* extension = IN_name + len - 3;
    if (std::memcmp(extension, "afp", 3) == 0)
        return "Program";
    if (std::memcmp(extension, "afi", 3) == 0)
        return "Multisample";
    return nullptr;
}

// What one run has already done, so that nothing is done twice.
struct run_memory {
    identity_set walked; // every directory entered
};

// Records the directory entry described by IN_info as walked. Returns 1 when
// it is not to be entered: through a link, one already walked in this run
// (which includes those on the path); by its own name, only one that is truly
// on the path. Identity numbers alone cannot tell the latter: some
// filesystems give them to several directories. IN_first_time tells whether
// it is new to this run.
int already_walked(const walk_path& IN_path, run_memory* IN_memory, const entry_info& IN_info,
                   int* IN_first_time)
{
    *IN_first_time = identity_set_insert(&IN_memory->walked, IN_info.id);
    if (*IN_first_time == 1)
        return 0;
    return IN_info.is_link == 1 || walk_path_holds(IN_path, IN_info) == 1 ? 1 : 0;
}

// Where the walk's output goes: printed at once by this thread, or queued
// behind the candidates that workers are still handling.
struct walk_output {
    work_queue* queue = nullptr;
    read_ahead* ahead = nullptr;
    work_context serial;  // the one-thread form
    scan_scratch scratch; // this thread's
    identity_set changed;
    std::size_t dir_budget = 0; // listings that may be alive at once, with the queue
    int workers = 1;
    int counted = 0;
    candidate_result result;
    std::string line;
    // Candidates of the deepest directory not yet handed over.
    const ahead_dir* batch_dir = nullptr;
    std::shared_ptr<dir_listing> batch_listing;
    std::shared_ptr<const std::string> batch_prefix;
    queue_batch batch;
};

// Hands the candidates gathered so far to the workers.
void flush(walk_output* IN_out)
{
    if (IN_out->batch.count == 0)
        return;
    queue_candidates(IN_out->queue, IN_out->batch_listing, IN_out->batch_prefix, &IN_out->batch);
    IN_out->batch_dir = nullptr;
    IN_out->batch_listing.reset();
    IN_out->batch_prefix.reset();
}

void put_text(walk_output* IN_out, const char* IN_head, const char* IN_name, const char* IN_tail)
{
    IN_out->line.assign(IN_head);
    report_add_name(&IN_out->line, IN_name);
    IN_out->line.append(IN_tail);
    if (IN_out->queue != nullptr) {
        flush(IN_out);
        queue_text(IN_out->queue, IN_out->line);
    } else {
        report_write(IN_out->line);
    }
}

void put_candidate(walk_output* IN_out, const walk_mode& IN_mode, walk_path* IN_path, const char* IN_name,
                   const char* IN_kind, int IN_met_again)
{
    if (IN_out->queue != nullptr && queue_wants_one_thread(IN_out->queue)) {
        // Storage that more readers do not serve faster: what is queued is
        // done and printed first, then this thread reads the rest in order,
        // knowing what the workers changed.
        flush(IN_out);
        IN_out->counted += queue_finish(IN_out->queue, &IN_out->changed);
        IN_out->queue = nullptr;
    }
    const std::shared_ptr<ahead_dir>& here = walk_path_deepest(*IN_path);
    if (IN_out->queue != nullptr) {
        // One that may be a file met before waits for every candidate before
        // it: it travels alone.
        if (IN_out->batch_dir != here.get() || IN_met_again != 0)
            flush(IN_out);
        if (IN_out->batch.count == 0) {
            IN_out->batch_dir = here.get();
            IN_out->batch_listing = here->dir.listing;
            IN_out->batch_prefix = walk_path_prefix(IN_path);
            IN_out->batch.met_again = IN_met_again;
        }
        queue_batch_add(&IN_out->batch, IN_name, IN_kind);
        if (IN_met_again != 0 ||
            IN_out->batch.count >=
                batch_size(here->dir.entries.size(), IN_out->workers, queue_storage_fast(IN_out->queue)) ||
            IN_out->batch.names.size() >= k_batch_names)
            flush(IN_out);
        return;
    }
    candidate_result& result = IN_out->result;
    result.text.clear();
    result.changed = 0;
    const std::string& full = walk_path_name(IN_path, IN_name);
    IN_mode.handle(IN_mode.state, *here->dir.listing, IN_name, IN_kind, full.c_str(), &IN_out->serial,
                   &result);
    IN_out->counted += result.changed;
    report_write(result.text);
}

// The subdirectory IN_index of the deepest directory, read: by a worker
// ahead of the walk, or now. Where descriptors run short, directories above
// are given up until it can be opened.
std::shared_ptr<ahead_dir> read_subdir(walk_path* IN_path, walk_output* IN_out, std::uint32_t IN_index)
{
    const std::shared_ptr<ahead_dir>& here = walk_path_deepest(*IN_path);
    std::shared_ptr<ahead_dir> node = ahead_take(IN_out->ahead, here, IN_index);
    while (node->dir.opened == dir_open_result::out_of_descriptors && walk_path_make_room(IN_path) == 0)
        node = ahead_read_here(IN_out->ahead, here, IN_index);
    return node;
}

// Walks the directory tree held by IN_path from its deepest directory down.
void walk_tree(walk_path* IN_path, run_memory* IN_memory, const walk_mode& IN_mode, walk_output* IN_out)
{
    while (!IN_path->frames.empty()) {
        const read_entry* entry = walk_path_next(IN_path);
        if (entry == nullptr) {
            if (walk_path_read_failed(IN_path) == 1)
                put_text(IN_out, "Impossible de lire le dossier ", IN_path->path.c_str(), "\n");
            if (walk_path_leave(IN_path) != 0)
                put_text(IN_out, "Impossible de rouvrir le dossier ", IN_path->path.c_str(), "\n");
            continue;
        }
        const read_dir& dir = walk_path_deepest(*IN_path)->dir;
        const char* filename = dir.name_of(*entry);
        entry_type type = entry->type;

        int unexamined = 0; // its status could not be taken, nor its type listed
        if (mode_R == 1 && type != entry_type::not_directory) {
            const int probed = entry->probed;
            // Listed as a directory, yet it cannot be looked into: said,
            // never passed over as if it were a file. So is an entry of no
            // listed type that cannot be looked into, unless its name makes
            // it a candidate: the mode then tries it as a file, and says so
            // when it cannot be opened.
            if (probed == -1 || (probed == -2 && kind_label(filename) == nullptr)) {
                const std::string& Subdir = walk_path_name(IN_path, filename);
                put_text(IN_out, "\nDirectory : ", Subdir.c_str(), " \n");
                put_text(IN_out, "Impossible d'ouvrir le dossier ", Subdir.c_str(), "\n");
                continue;
            }
            unexamined = probed == -2 ? 1 : 0;
            if (probed == 1) {
                const std::uint32_t index = static_cast<std::uint32_t>(entry->directory);
                const entry_info info = dir.dirs[index].info;
                int first_time = 0;
                if (already_walked(*IN_path, IN_memory, info, &first_time) == 1) {
                    ahead_drop(IN_out->ahead, walk_path_deepest(*IN_path), index);
                    continue;
                }
                const int met_again = info.is_link == 1 || first_time == 0 ? 1 : 0;
                const std::string name = filename;
                put_text(IN_out, "\nDirectory : ", walk_path_name(IN_path, filename).c_str(), " \n");
                // Directories held open by candidates still in hand count too.
                if (IN_out->queue != nullptr) {
                    queue_wake(IN_out->queue);
                    while (IN_path->alive - static_cast<std::size_t>(ahead_open(IN_out->ahead)) >=
                               IN_out->dir_budget &&
                           queue_print(IN_out->queue, true) > 0) {
                    }
                }
                std::shared_ptr<ahead_dir> node = read_subdir(IN_path, IN_out, index);
                const bool opened = node->dir.opened == dir_open_result::opened;
                // Another program may have put something else in its place,
                // a link to a directory walked already, since the directory
                // above was listed: what was opened is walked as what it is,
                // its files as ones that may be met again.
                entry_info entered = info;
                int again = met_again;
                file_identity now;
                if (opened && dir_identity(*node->dir.listing, &now) == 0 && !(now == info.id)) {
                    entered.id = now;
                    entered.is_link = 1;
                    identity_set_insert(&IN_memory->walked, now);
                    again = 1;
                }
                walk_path_enter(IN_path, name.c_str(), entered, again, std::move(node));
                // One that cannot be listed says so too: its files would
                // otherwise be left unchanged with nothing said.
                if (!opened) {
                    IN_path->path.resize(IN_path->frames.back()->path_len);
                    put_text(IN_out, "Impossible d'ouvrir le dossier ", IN_path->path.c_str(), "\n");
                }
                continue;
            }
            type = entry->is_link ? entry_type::link : type;
        }

        const char* filetype = kind_label(filename);
        if (filetype == nullptr)
            continue;
        // A link, or a name whose type is not known, may lead to a file met
        // under another name too.
        const int met_again = IN_path->frames.back()->met_again != 0 || type == entry_type::link ||
                              (type == entry_type::unknown && (mode_R == 0 || unexamined == 1));
        put_candidate(IN_out, IN_mode, IN_path, filename, filetype, met_again);
    }
    flush(IN_out);
}

// The most threads that may handle candidates, within what the descriptors
// allow (each holds a file open).
int max_workers(long IN_free)
{
    long n = (IN_free - 8) / 3;
    return n > 64 ? 64 : n < 1 ? 1 : static_cast<int>(n);
}

std::shared_ptr<dir_listing> make_listing(void* IN_path)
{
    return walk_path_listing(static_cast<walk_path*>(IN_path));
}

} // namespace

int walk_candidates(const char* IN_dir, const walk_mode& IN_mode)
{
    entry_info info;
    // One whose status cannot be taken (no search access to it) is still the
    // directory the walk was asked for, and cannot be examined.
    const int probed = dir_probe(nullptr, IN_dir, entry_type::unknown, &info);
    if (probed != 1 && probed != -2)
        return -1;
    // The base of every child path: "." and ".." resolved, links kept. A
    // directory that has none (removed while it was the current one) is no
    // longer an existing directory.
    std::string base;
    if (dir_absolute(IN_dir, &base) != 0)
        return -1;

    run_memory memory;
    identity_set_insert(&memory.walked, info.id);
    walk_output out;
    serial_context(&out.serial, &out.changed, &out.scratch);
    put_text(&out, "\nDirectory : ", IN_dir, " \n");
    const std::string named = base.substr(0, dir_name_length(base));
    if (probed == -2) {
        put_text(&out, "Impossible d'ouvrir le dossier ", named.c_str(), "\n");
        return 0;
    }

    // Descriptors: half of what is free for the directories of the walk and,
    // on several threads, one per worker for the files in hand, and some for
    // directories read ahead of the walk.
    // Threads: one per processor this process may use; 1 means the walk's
    // own thread alone.
    const long free = descriptors_free();
    const int most = max_workers(free);
    const int cpus = usable_cpus();
    const int workers = cpus < 2 || most < 2 ? 1 : cpus < most ? cpus : most;
    std::size_t window;
    int ahead_most = 0;
    if (workers > 1) {
        long dirs = (free - 8 - most) / 2;
        out.dir_budget = dirs < 2 ? 2 : dirs > 256 ? 256 : static_cast<std::size_t>(dirs);
        window = out.dir_budget / 2;
        ahead_most = static_cast<int>(out.dir_budget / 2);
        // Room for what the walk and the workers may hold open at once, made
        // while no other thread shares the table of descriptors.
        descriptors_make_room(static_cast<long>(out.dir_budget) + most + 8);
    } else {
        long dirs = (free - 8) / 2;
        window = dirs < 1 ? 1 : dirs > 256 ? 256 : static_cast<std::size_t>(dirs);
    }
    walk_path path;
    read_ahead* ahead = ahead_start(mode_R == 1, ahead_most, make_listing, &path);
    path.ahead = ahead;
    out.ahead = ahead;
    read_dir top;
    read_directory(nullptr, IN_dir, walk_path_listing(&path), mode_R == 1, &top);
    if (top.opened != dir_open_result::opened) {
        put_text(&out, "Impossible d'ouvrir le dossier ", named.c_str(), "\n");
        top.listing.reset();
        ahead_stop(ahead);
        return 0;
    }
    walk_path_start(&path, IN_dir, info, base, window, ahead_read_by_walk(ahead, {}, std::move(top)));
    out.workers = workers;
    if (workers > 1)
        out.queue = queue_start(IN_mode, workers, most, k_queue_window, k_worker_chunk, ahead);
    walk_tree(&path, &memory, IN_mode, &out);
    if (out.queue != nullptr)
        out.counted += queue_finish(out.queue);
    path.frames.clear();
    ahead_stop(ahead);
    return out.counted;
}
