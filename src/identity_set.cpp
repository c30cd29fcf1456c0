#include "identity_set.h"

#include <cstdint>

namespace {

std::size_t slot_of(const file_identity& IN_id, std::size_t IN_mask)
{
    // Inode numbers are often dense: mix them so that neighbours spread out.
    std::uint64_t h = IN_id.ino * 0x9E3779B97F4A7C15u ^ (IN_id.dev + 0x632BE59BD9B4E019u);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    h ^= h >> 32;
    return static_cast<std::size_t>(h) & IN_mask;
}

// Index of IN_id's slot, or of the free slot where it would go.
std::size_t find_slot(const identity_set& IN_set, const file_identity& IN_id)
{
    const std::size_t mask = IN_set.slots.size() - 1;
    std::size_t at = slot_of(IN_id, mask);
    while (IN_set.used[at] != 0 && !(IN_set.slots[at] == IN_id))
        at = (at + 1) & mask;
    return at;
}

void grow(identity_set* IN_set)
{
    std::vector<file_identity> old_slots;
    std::vector<unsigned char> old_used;
    old_slots.swap(IN_set->slots);
    old_used.swap(IN_set->used);
    std::size_t size = old_slots.empty() ? 64 : old_slots.size() * 2;
    IN_set->slots.assign(size, file_identity{});
    IN_set->used.assign(size, 0);
    for (std::size_t i = 0; i < old_slots.size(); ++i) {
        if (old_used[i] == 0)
            continue;
        std::size_t at = find_slot(*IN_set, old_slots[i]);
        IN_set->slots[at] = old_slots[i];
        IN_set->used[at] = 1;
    }
}

} // namespace

int identity_set_contains(const identity_set& IN_set, const file_identity& IN_id)
{
    if (IN_set.count == 0)
        return 0;
    return IN_set.used[find_slot(IN_set, IN_id)];
}

int identity_set_insert(identity_set* IN_set, const file_identity& IN_id)
{
    // Kept at most half full, so that probes stay short.
    if (2 * (IN_set->count + 1) > IN_set->slots.size())
        grow(IN_set);
    std::size_t at = find_slot(*IN_set, IN_id);
    if (IN_set->used[at] != 0)
        return 0;
    IN_set->slots[at] = IN_id;
    IN_set->used[at] = 1;
    ++IN_set->count;
    return 1;
}
