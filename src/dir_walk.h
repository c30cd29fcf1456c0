// The directory walk: finds the program and multisample files of a tree and
// hands each to a mode (the rename, the survey), printing a line per directory
// and what the mode gives for each candidate. It knows nothing of what a mode
// does with a file.
#pragma once

#include "walk_mode.h"

// Run setting read by the walk; written once, before the walk, by main.
extern int mode_R; // 1: walk into subdirectories too

// Walks the directory IN_dir (and, when mode_R is 1, every directory below it,
// depth first, in listing order), printing a header per directory and, for
// each candidate, what IN_mode gives. Returns the number of candidates that
// counted, or -1 when IN_dir does not name an existing directory (nothing is
// printed then).
int walk_candidates(const char* IN_dir, const walk_mode& IN_mode);
