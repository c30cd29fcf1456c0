/*
 * Keeps file identities in an open-addressed hash table with linear probing, keyed by device and
 * number divided by 64. Inserting makes room before it probes, so a free slot always remains to
 * end a search. Nothing is removed, so the first free slot proves a block absent.
 */
#include "identity_set.h"

namespace {

std::size_t slot_of(std::uint64_t IN_dev, std::uint64_t IN_base, std::size_t IN_mask)
{
    // Blocks are often dense: mix them so that neighbours spread out.
    std::uint64_t h = IN_base * 0x9E3779B97F4A7C15u ^ (IN_dev + 0x632BE59BD9B4E019u);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    h ^= h >> 32;
    return static_cast<std::size_t>(h) & IN_mask;
}

// Index of the block of (IN_dev, IN_base), or of the free slot where it
// would go.
std::size_t find_slot(const identity_set& IN_set, std::uint64_t IN_dev, std::uint64_t IN_base)
{
    // Needs a non-empty table whose size is a power of two, which growing from 64 by doubling
    // ensures.
    const std::size_t mask = IN_set.slots.size() - 1;
    std::size_t at = slot_of(IN_dev, IN_base, mask);
    while (IN_set.slots[at].bits != 0 &&
           !(IN_set.slots[at].dev == IN_dev && IN_set.slots[at].base == IN_base))
        at = (at + 1) & mask;
    return at;
}

void grow(identity_set* IN_set)
{
    std::vector<identity_block> old;
    old.swap(IN_set->slots);
    IN_set->slots.assign(old.empty() ? 64 : old.size() * 2, identity_block{});
    // The mask has changed, so each block is placed anew; the counts stay as they were.
    for (const identity_block& b : old)
        if (b.bits != 0)
            IN_set->slots[find_slot(*IN_set, b.dev, b.base)] = b;
}

} // namespace

int identity_set_contains(const identity_set& IN_set, const file_identity& IN_id)
{
    if (IN_set.count == 0)
        return 0;
    // Number 200 is bit 8 of block 3; a free slot has no bits and gives 0.
    const identity_block& b = IN_set.slots[find_slot(IN_set, IN_id.dev, IN_id.ino >> 6)];
    return static_cast<int>((b.bits >> (IN_id.ino & 63)) & 1);
}

int identity_set_insert(identity_set* IN_set, const file_identity& IN_id)
{
    // Kept at most half full, so that probes stay short.
    if (2 * (IN_set->blocks + 1) > IN_set->slots.size())
        grow(IN_set);
    // Taken only after growing, which would leave the reference dangling.
    identity_block& b = IN_set->slots[find_slot(*IN_set, IN_id.dev, IN_id.ino >> 6)];
    const std::uint64_t bit = std::uint64_t{1} << (IN_id.ino & 63);
    if ((b.bits & bit) != 0)
        return 0;
    if (b.bits == 0) {
        b.dev = IN_id.dev;
        b.base = IN_id.ino >> 6;
        ++IN_set->blocks;
    }
    b.bits |= bit;
    ++IN_set->count;
    return 1;
}

void identity_set_add_all(identity_set* IN_to, const identity_set& IN_from)
{
    // The two sets must differ, since inserting may replace the slots being walked.
    for (const identity_block& b : IN_from.slots)
        for (unsigned i = 0; i < 64; ++i)
            if (((b.bits >> i) & 1) != 0)
                identity_set_insert(IN_to, file_identity{b.dev, b.base << 6 | i});
}
