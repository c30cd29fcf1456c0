// A directory read whole: its entries in the order the system lists them,
// what each one is, and the directory kept open as a base for them. It knows
// nothing of the walk's order nor of what becomes of the entries; any thread
// may read a directory, the walk's own or a worker ahead of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"

struct read_entry {
    std::uint32_t name = 0;      // offset of its name in read_dir::names, ended by a zero byte
    entry_type type;             // what the listing said
    signed char probed = 0;      // when looked at, what dir_probe said (see platform.h)
    bool looked = false;         // dir_probe was asked
    bool is_link = false;        // when looked at: the entry itself is a link
    std::int32_t directory = -1; // when it leads to a directory: its index in read_dir::dirs
};

// A directory the entry leads to, as dir_probe described it.
struct read_subdir {
    entry_info info;
    std::uint32_t entry = 0; // its entry's index
};

struct read_dir {
    std::shared_ptr<dir_listing> listing; // open as a base for the entries; null when not opened
    dir_open_result opened = dir_open_result::failed;
    bool read_failed = false; // the listing ended on a failure to fetch an entry
    std::string names;
    std::vector<read_entry> entries; // "." and ".." left out
    std::vector<read_subdir> dirs;

    const char* name_of(const read_entry& IN_entry) const { return names.c_str() + IN_entry.name; }
};

// Opens the directory IN_name of IN_parent (or the path IN_name with a null
// IN_parent) into the listing IN_listing, which becomes IN_out's, and reads
// every entry; with IN_look, asks dir_probe of each entry that may be a
// directory (all but those listed as something else).
void read_directory(const dir_listing* IN_parent, const char* IN_name,
                    std::shared_ptr<dir_listing> IN_listing, bool IN_look, read_dir* IN_out);

// Reads every entry of the listing IN_out->listing, already open, as
// read_directory does.
void read_entries(bool IN_look, read_dir* IN_out);
