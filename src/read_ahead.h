// Directories read ahead of the walk: once a directory has been read, its
// subdirectories wait to be read in turn by workers with nothing better to
// do, the one the walk will enter first taking precedence. The walk takes a
// directory's reading when it enters it, waiting for a worker that is at it,
// or reads it itself when none has started. What is read ahead holds at most
// a set number of directories open. Links to directories are left to the
// walk: whether one is entered depends on what the walk met before it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "dir_reader.h"

struct read_ahead;

// A directory's place in the walk: the index of each subdirectory from the
// top down to it, each level shared with the places below it, so that a
// deep tree's places take room in proportion to its directories, not to
// the square of its depth. Null: the top.
struct ahead_place {
    std::shared_ptr<const ahead_place> up;
    std::uint32_t index = 0; // of the parent's subdirectories
    std::uint32_t depth = 0; // the top's subdirectories are at 1
    ahead_place() = default;
    ahead_place(const ahead_place&) = delete;
    ahead_place& operator=(const ahead_place&) = delete;
    // Lets go of the levels above that nothing else holds one at a time,
    // not each from the one below it: a chain thousands of levels deep
    // would take that many frames of a thread's stack.
    ~ahead_place();
};

// The place of the subdirectory IN_index of the directory at IN_up.
std::shared_ptr<const ahead_place> place_below(const std::shared_ptr<const ahead_place>& IN_up,
                                               std::uint32_t IN_index);

// Whether IN_a comes before IN_b in the walk (an ancestor before what is
// below it).
bool place_before(const ahead_place* IN_a, const ahead_place* IN_b);

// One directory of the walk, read or to be read.
struct ahead_dir {
    std::shared_ptr<const ahead_place> key; // its place in the walk
    std::string name;                       // how its parent names it
    std::weak_ptr<ahead_dir> parent;
    read_dir dir;
    // One per entry of dir.dirs, for those read ahead; null for the others.
    std::vector<std::shared_ptr<ahead_dir>> children;
    int state = 0; // under the read-ahead's lock: see read_ahead.cpp
};

// Starts the read-ahead: IN_look as for read_directory; at most IN_most_open
// directories read ahead and not yet taken by the walk. IN_make makes the
// listings it opens (so that the walk can count them).
read_ahead* ahead_start(bool IN_look, int IN_most_open, std::shared_ptr<dir_listing> (*IN_make)(void*),
                        void* IN_arg);
void ahead_stop(read_ahead* IN_ahead);

// The walk's: a node for the directory IN_dir, read by the walk itself, at
// IN_key; its subdirectories are offered to be read ahead.
std::shared_ptr<ahead_dir> ahead_read_by_walk(read_ahead* IN_ahead, std::shared_ptr<const ahead_place> IN_key,
                                              read_dir IN_dir);

// The walk's: the reading of the subdirectory IN_index (of dirs) of IN_parent,
// the walk's own, named IN_name: taken from a worker, waited for, or read
// now on this thread.
std::shared_ptr<ahead_dir> ahead_take(read_ahead* IN_ahead, const std::shared_ptr<ahead_dir>& IN_parent,
                                      std::uint32_t IN_index);

// The walk's: closes IN_node's listing, given up for want of descriptors;
// what is still to be read below it is left to the walk.
void ahead_close(read_ahead* IN_ahead, ahead_dir* IN_node);

// The walk's: IN_node's directory, given up, is open again as IN_listing.
void ahead_reopened(read_ahead* IN_ahead, ahead_dir* IN_node, std::shared_ptr<dir_listing> IN_listing);

// The walk's: reads the subdirectory IN_index (of dirs) of IN_parent here
// and now, whatever was read of it before.
std::shared_ptr<ahead_dir> ahead_read_here(read_ahead* IN_ahead, const std::shared_ptr<ahead_dir>& IN_parent,
                                           std::uint32_t IN_index);

// The walk's: the subdirectory IN_index of IN_parent is not to be entered.
void ahead_drop(read_ahead* IN_ahead, const std::shared_ptr<ahead_dir>& IN_parent, std::uint32_t IN_index);

// The walk's: it leaves IN_node's directory; what it did not enter of it is
// dropped.
void ahead_leave(read_ahead* IN_ahead, ahead_dir* IN_node);

// A worker's: reads the directory waiting nearest to the walk, when one may be
// read now. Returns false when none was.
bool ahead_read_one(read_ahead* IN_ahead);

// Whether a directory waits that a worker may read now.
bool ahead_waiting(const read_ahead* IN_ahead);

// How many directories read ahead are open, not yet the walk's.
int ahead_open(const read_ahead* IN_ahead);
