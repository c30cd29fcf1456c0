// Listings read ahead of the walk. While the walk's thread handles one
// directory, listers (threads of its own, sharing its table of descriptors)
// open the subdirectories it is to enter next and read their entries, so that
// the walk finds them read. Nothing is decided here: the walk alone chooses,
// in its own order, which directories it enters, and it takes a listing only
// when it is of the very directory it probed. A listing read ahead holds a
// descriptor until it is taken or dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"

// An entry of a directory, as its listing gave it.
struct listed_entry {
    std::string name;
    entry_type type;
};

// Directories longer than this are read by the walk itself, entry by entry,
// so that memory stays small whatever a directory holds.
constexpr std::size_t k_prefetch_entries = 4096;

struct dir_prefetch;

// Starts IN_threads listers, with at most IN_most directories read ahead at
// once. Returns null when no thread starts.
dir_prefetch* prefetch_start(int IN_threads, std::size_t IN_most);

// Returns 1 when another directory may be offered now.
int prefetch_room(const dir_prefetch* IN_p);

// Offers the directory IN_name of the open directory IN_parent: a lister
// opens it into IN_into (made, like every listing, by the walk's thread) and
// reads its entries. IN_parent stays open until the offer is taken or dropped.
void prefetch_offer(dir_prefetch* IN_p, const std::shared_ptr<dir_listing>& IN_parent,
                    const std::string& IN_name, std::shared_ptr<dir_listing> IN_into);

// Takes what was read ahead for IN_name of IN_parent, waiting for a lister
// that is at it. Returns 1 with the open directory in IN_out and every entry
// in IN_entries; 0 when nothing usable was read (not offered, not begun yet,
// not opened, too long, a failure while reading): the walk then opens and
// reads it itself, and meets what failure there is on its own.
int prefetch_take(dir_prefetch* IN_p, const dir_listing* IN_parent, const std::string& IN_name,
                  std::shared_ptr<dir_listing>* IN_out, std::vector<listed_entry>* IN_entries);

// Drops every offer made for the subdirectories of IN_parent, waiting for a
// lister at one of them: the walk is done with IN_parent, or gives it up.
void prefetch_drop(dir_prefetch* IN_p, const dir_listing* IN_parent);

// Stops the listers and drops every offer left. Called by the walk's thread.
void prefetch_stop(dir_prefetch* IN_p);
