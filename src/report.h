// The report on standard output. Names and paths that come from the disk or
// the command line are shown with their control characters (C0, DEL and C1,
// as bytes or in UTF-8) and bidirectional controls escaped when the report
// goes to a terminal, so that no name can move the cursor, clear the screen,
// reorder or forge a line; to a file or a pipe they go byte for byte.
#pragma once

#include <string>

// Prepares standard output (see output_setup) and notes whether it is a
// terminal. Called once, before anything is printed.
void report_start();

// Appends IN_name to IN_line, escaped as it must be shown.
void report_add_name(std::string* IN_line, const char* IN_name);

// Writes IN_line to the report, as it is.
void report_write(const std::string& IN_line);
