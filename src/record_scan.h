// The bank name record, and the scan that finds it in a file: one scan for the
// rename and the survey alike, so that both see exactly the same fields.
//
// A record is a 16-byte volume field holding "Volume3" followed by a 16-byte
// bank name field, both in stored order (the bytes of each pair exchanged).
// It may start at any offset of a program or multisample file.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform.h"

constexpr std::size_t k_field_size = 16;

// Stored order: plain byte i lies at position Scrambe[i] of a field.
extern const int Scrambe[18];

// The volume field exactly as it lies in a file.
extern const unsigned char data_Volume3[k_field_size];

// Converts the 16 bytes of IN_plain into stored order in IN_stored. The
// exchange is its own inverse: it also turns a stored field back into plain order.
void to_stored_order(const char* IN_plain, char* IN_stored);

// Appends to IN_out the offsets of the bank name fields in IN_buf[0, IN_len)
// that follow a volume field and hold IN_old (any name when IN_all is 1), for
// field offsets from IN_first on. Offsets are relative to IN_buf, ascending.
void find_fields(const unsigned char* IN_buf, std::size_t IN_len, std::size_t IN_first, int IN_all,
                 const unsigned char* IN_old, std::vector<std::size_t>* IN_out);

// Bytes read from a file per step of the scan; memory stays this small
// whatever the file's size.
constexpr std::size_t k_scan_chunk = std::size_t{1} << 20;

// Receives the fields found in one step of a scan: IN_buf holds the file's
// bytes from offset IN_base on, IN_fields (never empty) their offsets in
// IN_buf. `take` returns 0 to go on, -1 to stop the scan.
struct field_sink {
    int (*take)(void* IN_state, const unsigned char* IN_buf, long long IN_base,
                const std::vector<std::size_t>& IN_fields);
    void* state;
};

enum class scan_result { done, read_failed, stopped };

// What scans read into, kept from one file to the next by the thread that
// owns it: allocating a chunk per file would cost more than reading a small
// one. Each thread owns its own and passes it down; nothing of a scan lives in
// per-thread storage, whose objects some C runtimes free before their
// destructors have run.
struct scan_scratch {
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t capacity = 0;
    std::vector<std::size_t> fields;
};

// Reads the bytes of the open file IN_file (whose status gave IN_size) that
// the fields starting in [IN_from, IN_to) need, [IN_from - 16, IN_to + 15),
// IN_chunk bytes per step through the caller's IN_scratch, never past
// IN_size nor past a short read, and hands IN_sink each such field
// find_fields gives, once, decided on the bytes as read (IN_old may be null
// when IN_all is 1). Returns `stopped` when the sink stopped it; ends early,
// as `done`, once IN_stop (may be null) is set.
scan_result scan_record_range(const open_file& IN_file, long long IN_size, long long IN_from, long long IN_to,
                              std::size_t IN_chunk, int IN_all, const unsigned char* IN_old,
                              const field_sink& IN_sink, const std::atomic<int>* IN_stop,
                              scan_scratch* IN_scratch);

// The same for the whole file.
scan_result scan_records(const open_file& IN_file, long long IN_size, std::size_t IN_chunk, int IN_all,
                         const unsigned char* IN_old, const field_sink& IN_sink, scan_scratch* IN_scratch);
