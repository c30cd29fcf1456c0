// The patcher: rewrites in place the bank name fields that the record scan
// finds (see record_scan.h).
#pragma once

#include <cstddef>
#include <string>

#include "platform.h"
#include "record_scan.h"
#include "work_context.h"

// Run settings read by the patcher; written once, before the walk, by main.
extern int mode_ALL;         // 1: rewrite every bank name field
extern char scr_oldname[17]; // the old name as a field in stored order
extern char scr_newname[17]; // the new name as a field in stored order

// Bytes read from a file per step of the rename.
constexpr std::size_t k_patch_chunk = k_scan_chunk;

// Rewrites in place every matching bank name field of the file IN_file and
// writes nothing else. Returns the number of fields rewritten, or -1 (after a
// message naming IN_file) when it cannot be opened for reading and writing,
// read, or rewritten in full. IN_chunk sets the bytes read per step; with
// IN_ctx, its settings and its helpers are used instead (see patch_file_in).
int patch_file(const char* IN_file, std::size_t IN_chunk = k_patch_chunk, work_context* IN_ctx = nullptr);

// The same for the entry IN_name of the open directory IN_parent, whose full
// path IN_file is the one named in messages; they are added to IN_messages
// instead of printed. IN_ctx (may be null) decides whether a file met again
// under another name is left alone (giving 0), hears of each file changed, and
// shares the ranges of a large file among idle workers.
int patch_file_in(const dir_listing& IN_parent, const char* IN_name, const char* IN_file,
                  work_context* IN_ctx, std::string* IN_messages);
