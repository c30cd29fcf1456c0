// The survey: every bank name the program and multisample files of a tree
// refer to, listed per file and in sum, with nothing written anywhere.
#pragma once

#include <string>

// Walks IN_dir as a rename does (same candidates, order, headers and guards),
// opening each candidate for reading only; prints per candidate the names it
// holds, then every name found with its counts, sorted by its bytes in plain
// order, and the number of candidates read. Returns that number, or -1 when
// IN_dir is not an existing directory.
int survey_dir(const char* IN_dir);

// Appends the bank name field IN_stored (16 bytes, stored order) as the report
// shows it. Plain, as its text, when it can be given to a rename as it shows:
// characters of the names' encoding that show as themselves only (see
// name_char), then nothing but zero bytes, with no blank at either end and
// neither a double quote nor what the lines put between names and counts
// (", ", " (", " : "). Else quoted: between double quotes, its zero fill left
// out, each character that shows as itself as its text, \" for a double
// quote, \\ for a backslash and \xHH for every other byte (a character cut
// off by the end of the field, a control, a mark, a space other than U+0020
// or an invisible one among them). Two fields show the same only when their
// 16 bytes are equal.
void survey_add_name(std::string* IN_out, const unsigned char* IN_stored);
