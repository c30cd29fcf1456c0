// What a walk does with each candidate it finds, and what that gives the
// report: the types the walk, the queue of candidates and the modes share.
#pragma once

#include <string>

#include "platform.h"
#include "work_context.h"

// What the report shows for one candidate file, and whether it counts.
struct candidate_result {
    std::string text; // its messages and its line, as printed
    int changed = 0;  // 1: it counts among the files the summary totals
};

// What a walk does with each candidate: `handle` fills IN_out for the
// candidate IN_name of the open directory IN_dir, whose full path is IN_path
// and kind label IN_kind, with IN_ctx for what it may ask of the walk; it may
// run for several candidates at once, on several threads. `state` is the
// mode's own, passed back as IN_state.
struct walk_mode {
    void (*handle)(void* IN_state, const dir_listing& IN_dir, const char* IN_name, const char* IN_kind,
                   const char* IN_path, work_context* IN_ctx, candidate_result* IN_out);
    void* state;
};
