#include "dir_walk.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "file_patcher.h"
#include "identity_set.h"
#include "report.h"
#include "walk_path.h"

int mode_R = 1;

namespace {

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

// Prints IN_head, the name or path IN_name and IN_tail as one write: a line is
// printed for every candidate, and on large trees formatting them shows in the
// run time.
void put_line(const char* IN_head, const char* IN_name, const char* IN_tail, std::string* IN_line)
{
    IN_line->assign(IN_head);
    report_add_name(IN_line, IN_name);
    IN_line->append(IN_tail);
    report_write(*IN_line);
}

// Appends the per-file line of the rename report for a patcher result.
void add_file_line(const char* IN_kind, const char* IN_name, int IN_nbpatch, std::string* IN_line)
{
    IN_line->append(IN_kind);
    IN_line->append(" : ");
    report_add_name(IN_line, IN_name);
    if (IN_nbpatch < 0) {
        IN_line->append(" : Error \n");
    } else if (IN_nbpatch == 0) {
        IN_line->append(" ... \n");
    } else {
        IN_line->append(" : ");
        IN_line->append(std::to_string(IN_nbpatch));
        IN_line->append(" patchs\n");
    }
}

// The rename's handling of a candidate; IN_state is the set of files changed
// so far in this run.
void rename_candidate(void* IN_state, const dir_listing& IN_dir, const char* IN_name, const char* IN_kind,
                      const char* IN_path, candidate_result* IN_out)
{
    int nbpatch =
        patch_file_in(IN_dir, IN_name, IN_path, static_cast<identity_set*>(IN_state), &IN_out->text);
    IN_out->changed = nbpatch > 0 ? 1 : 0;
    add_file_line(IN_kind, IN_name, nbpatch, &IN_out->text);
}

// What one run has already done, so that nothing is done twice.
struct run_memory {
    identity_set walked; // every directory entered
};

// Returns 1 when the directory entry described by IN_info is not to be entered:
// through a link, one already walked in this run (which includes those on the
// path); by its own name, only one that is truly on the path. Identity numbers
// alone cannot tell the latter: some filesystems give them to several directories.
int already_walked(const walk_path& IN_path, const run_memory& IN_memory, const entry_info& IN_info)
{
    if (identity_set_contains(IN_memory.walked, IN_info.id) == 0)
        return 0;
    return IN_info.is_link == 1 || walk_path_holds(IN_path, IN_info) == 1 ? 1 : 0;
}

// Walks the directory tree held by IN_path from its deepest directory down.
// Returns the number of files changed.
int walk_tree(walk_path* IN_path, run_memory* IN_memory, const walk_mode& IN_mode)
{
    candidate_result result;
    int Out_Return = 0;
    std::string line;
    entry_type type = entry_type::unknown;
    while (!IN_path->frames.empty()) {
        const char* filename = walk_path_next(IN_path, &type);
        if (filename == nullptr) {
            if (walk_path_leave(IN_path) != 0)
                put_line("Impossible de rouvrir le dossier ", IN_path->path.c_str(), "\n", &line);
            continue;
        }
        if (std::strcmp(filename, ".") == 0 || std::strcmp(filename, "..") == 0)
            continue;
        const std::string& Subdir = walk_path_name(IN_path, filename);

        if (mode_R == 1 && type != entry_type::not_directory) {
            entry_info info;
            if (dir_probe(&walk_path_deepest(*IN_path), filename, type, &info) == 1) {
                if (already_walked(*IN_path, *IN_memory, info) == 1)
                    continue;
                identity_set_insert(&IN_memory->walked, info.id);
                put_line("\nDirectory : ", Subdir.c_str(), " \n", &line);
                if (walk_path_enter(IN_path, filename, info) == dir_open_result::failed)
                    put_line("Impossible d'ouvrir le dossier ", walk_path_name(IN_path, filename).c_str(),
                             "\n", &line);
                continue;
            }
        }

        const char* filetype = kind_label(filename);
        if (filetype == nullptr)
            continue;
        result.text.clear();
        result.changed = 0;
        IN_mode.handle(IN_mode.state, walk_path_deepest(*IN_path), filename, filetype, Subdir.c_str(),
                       &result);
        Out_Return += result.changed;
        report_write(result.text);
    }
    return Out_Return;
}

} // namespace

int walk_candidates(const char* IN_dir, const walk_mode& IN_mode)
{
    entry_info info;
    if (dir_probe(nullptr, IN_dir, entry_type::unknown, &info) != 1)
        return -1;
    // The base of every child path: "." and ".." resolved, links kept. A
    // directory that has none (removed while it was the current one) is no
    // longer an existing directory.
    std::string base;
    if (dir_absolute(IN_dir, &base) != 0)
        return -1;

    run_memory memory;
    identity_set_insert(&memory.walked, info.id);
    std::string line;
    put_line("\nDirectory : ", IN_dir, " \n", &line);
    walk_path path;
    dir_open_result opened = walk_path_start(&path, IN_dir, info, base);
    if (opened == dir_open_result::failed || opened == dir_open_result::out_of_descriptors)
        put_line("Impossible d'ouvrir le dossier ", base.c_str(), "\n", &line);
    if (opened != dir_open_result::opened)
        return 0;
    return walk_tree(&path, &memory, IN_mode);
}

int process_dir(const char* IN_dir)
{
    identity_set handled;
    return walk_candidates(IN_dir, walk_mode{rename_candidate, nullptr, &handled});
}
