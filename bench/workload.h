// The synthetic workloads of the benchmarks: deterministic (seeded) trees of
// program and multisample files with bank name records planted in random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct planted_record {
    std::uint64_t offset; // of the volume field
    int name;             // -1: the renamed bank (PIANO, or GRAND once renamed); else another name
};

struct planned_file {
    std::string rel; // path below the workload's folder
    bool candidate;
    std::uint64_t size;
    std::uint64_t seed;
    std::vector<planted_record> records;
};

struct workload_plan {
    std::string name;
    std::vector<planned_file> files;
    std::size_t files_with_bank = 0;  // candidates holding the renamed bank
    std::size_t fields_with_bank = 0; // bank name fields holding it
    std::size_t fields = 0;           // all bank name fields in candidates
};

// Plans "tree" (about IN_files candidates), "small" (IN_files candidates of a
// few hundred bytes), "big" or "dense". Returns false for an unknown name.
bool plan_workload(const std::string& IN_name, std::size_t IN_files, workload_plan* IN_out);

// Fills IN_buf with bytes [IN_offset, IN_offset + IN_len) of IN_file, with the
// renamed bank's fields holding IN_bank (plain order, up to 16 bytes).
void fill_bytes(const planned_file& IN_file, std::uint64_t IN_offset, unsigned char* IN_buf,
                std::size_t IN_len, const std::string& IN_bank);
