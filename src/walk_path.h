// The directories of a walk from its top down to where it stands now, each
// read whole (see dir_reader.h), held open within a budget of descriptors:
// however deep the tree, only the deepest few stay open. One given up is
// opened again, and checked to be the same directory, when the walk returns
// to it. A listing may also be held by candidates still being handled or by
// directories read ahead: it stays open until the last of them lets it go.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "read_ahead.h"

struct walk_frame {
    std::shared_ptr<ahead_dir> node; // its entries, and its listing: null once given up
    std::size_t next = 0;            // the entry the walk comes to next
    std::string name;                // how its parent names it; the top's path as given
    entry_info info;                 // what it was when the walk entered it
    int met_again = 0;        // 1: it, or a directory above it, was reached through a link or walked before
    std::size_t path_len = 0; // its full path is path[0, path_len)
    std::size_t base_len = 0; // its entries' full paths start with path[0, base_len)
    std::shared_ptr<const std::string> prefix; // path[0, base_len), once asked for
};

struct walk_path {
    std::vector<std::unique_ptr<walk_frame>> frames; // top first
    // The full path of the deepest directory, or of the entry last named in it.
    std::string path;
    std::size_t open = 0;   // frames holding a listing
    std::size_t window = 1; // how many may
    // Listings alive, held by frames, candidates or directories read ahead.
    std::atomic<std::size_t> alive{0};
    read_ahead* ahead = nullptr; // told of the directories given up
};

// A listing that counts among IN_path's alive ones while it lives.
std::shared_ptr<dir_listing> walk_path_listing(walk_path* IN_path);

// The length of the directory path IN_path as messages name it: without the
// separator it may end in, unless that separator ends a root ("/", "C:\").
std::size_t dir_name_length(const std::string& IN_path);

// Starts the path at the directory IN_dir of the current directory, described
// by IN_info and read into IN_top, with at most IN_window directories open at
// once; IN_absolute is its full path, the base of its entries' paths.
void walk_path_start(walk_path* IN_path, const char* IN_dir, const entry_info& IN_info,
                     const std::string& IN_absolute, std::size_t IN_window,
                     std::shared_ptr<ahead_dir> IN_top);

// Sets IN_path->path to the full path of the entry IN_name of the deepest
// directory, and returns it.
const std::string& walk_path_name(walk_path* IN_path, const char* IN_name);

// The deepest directory's entries' full paths start with this, its own path
// and a separator.
const std::shared_ptr<const std::string>& walk_path_prefix(walk_path* IN_path);

// Gives up the listing of a directory above the deepest, for want of
// descriptors, and holds no more than are open now. Returns 0, or -1 when
// none is open but the deepest.
int walk_path_make_room(walk_path* IN_path);

// Enters the directory IN_name of the deepest directory, described by
// IN_info and read into IN_node; IN_met_again says it was reached through a
// link or walked before. It is the deepest from now on, whether it could be
// read or not (it then has no entries).
void walk_path_enter(walk_path* IN_path, const char* IN_name, const entry_info& IN_info, int IN_met_again,
                     std::shared_ptr<ahead_dir> IN_node);

// Returns the next entry of the deepest directory, or null once there is none.
const read_entry* walk_path_next(walk_path* IN_path);

// Once walk_path_next has returned null: 1 when the deepest directory's
// entries ended because one could not be fetched (the rest of its listing is
// lost), else 0. IN_path->path then holds that directory's full path.
int walk_path_read_failed(walk_path* IN_path);

// The deepest directory: its entries, and its listing, open as a base for them.
const std::shared_ptr<ahead_dir>& walk_path_deepest(const walk_path& IN_path);

// Leaves the deepest directory. When the one above had been given up, it is
// reopened and checked; returns -1 when that fails (it then has no entries
// left, and IN_path->path holds its full path), else 0.
int walk_path_leave(walk_path* IN_path);

// Returns 1 when the path already holds, twice, a directory that is by every
// sign the system gives the one IN_info describes: the walk has gone round a
// cycle once, and entering it again would never end.
int walk_path_holds(const walk_path& IN_path, const entry_info& IN_info);
