/*
 * Runs the patcher on each candidate the directory walk hands over and turns its result into one
 * report line, gathered in the candidate's own text.
 */
#include "rename.h"

#include <string>

#include "dir_walk.h"
#include "file_patcher.h"
#include "report.h"

namespace {

// Appends the per-file line of the rename report for a patcher result.
void add_file_line(const char* IN_kind, const char* IN_name, int IN_nbpatch, std::string* IN_line)
{
    IN_line->append(IN_kind);
    IN_line->append(" : ");
    // Only the name goes through the report's escaping; the kind is appended as it is.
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

// The rename's handling of a candidate.
void rename_candidate(void*, const dir_listing& IN_dir, const char* IN_name, const char* IN_kind,
                      const char* IN_path, work_context* IN_ctx, candidate_result* IN_out)
{
    // Runs before the file line is added, so any text the patcher appends stands above that line.
    int nbpatch = patch_file_in(IN_dir, IN_name, IN_path, IN_ctx, &IN_out->text);
    // A negative result, an error, counts as unchanged just as 0 does: -1 gives 0, 3 gives 1.
    IN_out->changed = nbpatch > 0 ? 1 : 0;
    add_file_line(IN_kind, IN_name, nbpatch, &IN_out->text);
}

} // namespace

int process_dir(const char* IN_dir)
{
    // The state is null because rename_candidate ignores its first argument.
    return walk_candidates(IN_dir, walk_mode{rename_candidate, nullptr});
}
