// The obviously correct scan that the fast one is checked against: the
// literal comparison at every field position. One copy, for the property
// tests, the libFuzzer target and the replay of its corpus in the suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Every field offset zz from 16 up to IN_size - 16 whose 16 bytes before it
// are the volume field and which holds IN_old (any name when IN_all is 1).
std::vector<std::size_t> literal_fields(const unsigned char* IN_bytes, std::size_t IN_size, int IN_all,
                                        const unsigned char* IN_old);

// One input of the fuzz target: one byte of flags (bit 0: rewrite every
// field), two bytes of chunk size, then a file's content. Writes that content
// to the file IN_path, renames PIANO to GRAND in it with the patcher and
// compares the count and the bytes with the literal comparison's. Returns 0
// when they agree (or when the input is too short to hold a file), -1 with
// what differs in *IN_why otherwise.
int check_fuzz_input(const std::uint8_t* IN_data, std::size_t IN_size, const char* IN_path,
                     std::string* IN_why);
