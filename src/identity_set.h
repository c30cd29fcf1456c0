// A set of file identities, for what one run must handle only once. Compact
// where filesystems number files made together together, as most do: 64
// neighbouring numbers of a device share one block of 24 bytes, so a
// million files take about a megabyte; numbers far apart take 24 to 48
// bytes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform.h"

// The numbers [base * 64, base * 64 + 64) of device dev held, one bit each;
// no bit set: a free slot.
struct identity_block {
    std::uint64_t dev = 0;
    std::uint64_t base = 0;
    std::uint64_t bits = 0;
};

struct identity_set {
    std::vector<identity_block> slots;
    std::size_t blocks = 0; // slots in use
    std::size_t count = 0;  // identities held
};

// Returns 1 when IN_id is in the set.
int identity_set_contains(const identity_set& IN_set, const file_identity& IN_id);

// Adds IN_id. Returns 1 when it was not in the set before, 0 when it was.
int identity_set_insert(identity_set* IN_set, const file_identity& IN_id);

// Adds every identity of IN_from to IN_to.
void identity_set_add_all(identity_set* IN_to, const identity_set& IN_from);
