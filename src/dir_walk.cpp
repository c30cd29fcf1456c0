#include "dir_walk.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "file_claims.h"
#include "identity_set.h"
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
    work_context serial;  // the one-thread form
    scan_scratch scratch; // this thread's
    identity_set changed;
    std::size_t dir_budget = 0; // listings that may be alive at once, with the queue
    int counted = 0;
    candidate_result result;
    std::string line;
};

void put_text(walk_output* IN_out, const char* IN_head, const char* IN_name, const char* IN_tail)
{
    IN_out->line.assign(IN_head);
    report_add_name(&IN_out->line, IN_name);
    IN_out->line.append(IN_tail);
    if (IN_out->queue != nullptr)
        queue_text(IN_out->queue, IN_out->line);
    else
        report_write(IN_out->line);
}

void put_candidate(walk_output* IN_out, const walk_mode& IN_mode, const walk_path& IN_path,
                   const char* IN_name, const char* IN_kind, const std::string& IN_full, int IN_met_again)
{
    if (IN_out->queue != nullptr && queue_wants_one_thread(IN_out->queue)) {
        // Storage that more readers do not serve faster: what is queued is
        // done and printed first, then this thread reads the rest in order,
        // knowing what the workers changed.
        IN_out->counted += queue_finish(IN_out->queue, &IN_out->changed);
        IN_out->queue = nullptr;
    }
    if (IN_out->queue != nullptr) {
        queue_candidate(IN_out->queue, walk_path_deepest(IN_path), IN_name, IN_kind, IN_full, IN_met_again);
        return;
    }
    candidate_result& result = IN_out->result;
    result.text.clear();
    result.changed = 0;
    IN_mode.handle(IN_mode.state, *walk_path_deepest(IN_path), IN_name, IN_kind, IN_full.c_str(),
                   &IN_out->serial, &result);
    IN_out->counted += result.changed;
    report_write(result.text);
}

// Walks the directory tree held by IN_path from its deepest directory down.
void walk_tree(walk_path* IN_path, run_memory* IN_memory, const walk_mode& IN_mode, walk_output* IN_out)
{
    entry_type type = entry_type::unknown;
    while (!IN_path->frames.empty()) {
        const char* filename = walk_path_next(IN_path, &type);
        if (filename == nullptr) {
            if (walk_path_read_failed(IN_path) == 1)
                put_text(IN_out, "Impossible de lire le dossier ", IN_path->path.c_str(), "\n");
            if (walk_path_leave(IN_path) != 0)
                put_text(IN_out, "Impossible de rouvrir le dossier ", IN_path->path.c_str(), "\n");
            continue;
        }
        if (std::strcmp(filename, ".") == 0 || std::strcmp(filename, "..") == 0)
            continue;
        const std::string& Subdir = walk_path_name(IN_path, filename);

        int unexamined = 0; // its status could not be taken, nor its type listed
        if (mode_R == 1 && type != entry_type::not_directory) {
            entry_info info;
            const int probed = dir_probe(walk_path_deepest(*IN_path).get(), filename, type, &info);
            // Listed as a directory, yet it cannot be looked into: said,
            // never passed over as if it were a file. So is an entry of no
            // listed type that cannot be looked into, unless its name makes
            // it a candidate: the mode then tries it as a file, and says so
            // when it cannot be opened.
            if (probed == -1 || (probed == -2 && kind_label(filename) == nullptr)) {
                put_text(IN_out, "\nDirectory : ", Subdir.c_str(), " \n");
                put_text(IN_out, "Impossible d'ouvrir le dossier ", Subdir.c_str(), "\n");
                continue;
            }
            unexamined = probed == -2 ? 1 : 0;
            if (probed == 1) {
                int first_time = 0;
                if (already_walked(*IN_path, IN_memory, info, &first_time) == 1)
                    continue;
                const int met_again = info.is_link == 1 || first_time == 0 ? 1 : 0;
                put_text(IN_out, "\nDirectory : ", Subdir.c_str(), " \n");
                // Directories held open by candidates still in hand count too.
                if (IN_out->queue != nullptr) {
                    queue_wake(IN_out->queue);
                    while (IN_path->alive >= IN_out->dir_budget && queue_print(IN_out->queue, true) > 0) {
                    }
                }
                // One that cannot be listed says so too: its files would
                // otherwise be left unchanged with nothing said.
                if (walk_path_enter(IN_path, filename, info, met_again) != dir_open_result::opened)
                    put_text(IN_out, "Impossible d'ouvrir le dossier ",
                             walk_path_name(IN_path, filename).c_str(), "\n");
                continue;
            }
            type = info.is_link == 1 ? entry_type::link : type;
        }

        const char* filetype = kind_label(filename);
        if (filetype == nullptr)
            continue;
        // A link, or a name whose type is not known, may lead to a file met
        // under another name too.
        const int met_again = IN_path->frames.back()->met_again != 0 || type == entry_type::link ||
                              (type == entry_type::unknown && (mode_R == 0 || unexamined == 1));
        put_candidate(IN_out, IN_mode, *IN_path, filename, filetype, Subdir, met_again);
    }
}

// The most threads that may handle candidates, within what the descriptors
// allow (each holds a file open).
int max_workers(long IN_free)
{
    long n = (IN_free - 8) / 3;
    return n > 64 ? 64 : n < 1 ? 1 : static_cast<int>(n);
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
    // on several threads, one per worker for the files in hand.
    // Threads: one per processor this process may use; 1 means the walk's
    // own thread alone.
    const long free = descriptors_free();
    const int most = max_workers(free);
    const int cpus = usable_cpus();
    const int workers = cpus < 2 || most < 2 ? 1 : cpus < most ? cpus : most;
    std::size_t window;
    if (workers > 1) {
        long dirs = (free - 8 - most) / 2;
        out.dir_budget = dirs < 2 ? 2 : dirs > 64 ? 64 : static_cast<std::size_t>(dirs);
        window = out.dir_budget / 2;
    } else {
        long dirs = (free - 8) / 2;
        window = dirs < 1 ? 1 : dirs > 64 ? 64 : static_cast<std::size_t>(dirs);
    }
    walk_path path;
    dir_open_result opened = walk_path_start(&path, IN_dir, info, base, window);
    if (opened != dir_open_result::opened) {
        put_text(&out, "Impossible d'ouvrir le dossier ", named.c_str(), "\n");
        return 0;
    }
    if (workers > 1)
        out.queue = queue_start(IN_mode, workers, most, k_queue_window, k_worker_chunk);
    walk_tree(&path, &memory, IN_mode, &out);
    if (out.queue != nullptr)
        out.counted += queue_finish(out.queue);
    return out.counted;
}
