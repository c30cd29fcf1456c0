// The rename: the walk with the patcher as its mode, one line per candidate
// for what was rewritten in it.
#pragma once

// Walks IN_dir as walk_candidates does, rewriting in each candidate the bank
// name fields the run settings select (see file_patcher.h). Returns the
// number of files changed, or -1 when IN_dir does not name an existing
// directory.
int process_dir(const char* IN_dir);
