// The bank name record and the patcher that rewrites its bank name field in place.
//
// A record is a 16-byte volume field holding "Volume3" followed by a 16-byte
// bank name field, both in stored order (the bytes of each pair exchanged).
// It may start at any offset of a program or multisample file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform.h"
#include "work_context.h"

constexpr std::size_t k_field_size = 16;

// Stored order: plain byte i lies at position Scrambe[i] of a field.
extern const int Scrambe[18];

// The volume field exactly as it lies in a file.
extern const unsigned char data_Volume3[k_field_size];

// Run settings read by the patcher; written once, before the walk, by main.
extern int mode_ALL;         // 1: rewrite every bank name field
extern char scr_oldname[17]; // the old name as a field in stored order
extern char scr_newname[17]; // the new name as a field in stored order

// Converts the 16 bytes of IN_plain into stored order in IN_stored.
void to_stored_order(const char* IN_plain, char* IN_stored);

// Bytes read from a file per step of the scan; memory stays this small
// whatever the file's size.
constexpr std::size_t k_patch_chunk = std::size_t{1} << 20;

// Appends to IN_out the offsets of the bank name fields in IN_buf[0, IN_len)
// that follow a volume field and hold IN_old (any name when IN_all is 1), for
// field offsets from IN_first on. Offsets are relative to IN_buf, ascending.
void find_fields(const unsigned char* IN_buf, std::size_t IN_len, std::size_t IN_first, int IN_all,
                 const unsigned char* IN_old, std::vector<std::size_t>* IN_out);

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
