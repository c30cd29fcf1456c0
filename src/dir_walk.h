// The directory walk: finds the program and multisample files of a tree and
// hands each to the patcher, printing a line per directory and per candidate.
#pragma once

// Run setting read by the walk; written once, before the walk, by main.
extern int mode_R; // 1: walk into subdirectories too

// Walks the directory IN_dir (and, when mode_R is 1, every directory below it,
// depth first, in listing order), patching each candidate file.
// Returns the number of files changed, or -1 when IN_dir does not name an
// existing directory (nothing is printed then).
int process_dir(const char* IN_dir);
