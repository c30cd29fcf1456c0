// The directory walk: finds the program and multisample files of a tree and
// hands each to the patcher, printing a line per directory and per candidate.
#pragma once

#include <string>

#include "platform.h"
#include "work_context.h"

// Run setting read by the walk; written once, before the walk, by main.
extern int mode_R; // 1: walk into subdirectories too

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

// Walks the directory IN_dir (and, when mode_R is 1, every directory below it,
// depth first, in listing order), printing a header per directory and, for
// each candidate, what IN_mode gives. Returns the number of candidates that
// counted, or -1 when IN_dir does not name an existing directory (nothing is
// printed then).
int walk_candidates(const char* IN_dir, const walk_mode& IN_mode);

// The rename: walk_candidates with the patcher. Returns the number of files
// changed, or -1 when IN_dir does not name an existing directory.
int process_dir(const char* IN_dir);
