// A set of file identities, for what one run must handle only once. Compact:
// about 40 bytes per identity held, whatever the platform's allocator does.
#pragma once

#include <cstddef>
#include <vector>

#include "platform.h"

struct identity_set {
    std::vector<file_identity> slots;
    std::vector<unsigned char> used;
    std::size_t count = 0;
};

// Returns 1 when IN_id is in the set.
int identity_set_contains(const identity_set& IN_set, const file_identity& IN_id);

// Adds IN_id. Returns 1 when it was not in the set before, 0 when it was.
int identity_set_insert(identity_set* IN_set, const file_identity& IN_id);
