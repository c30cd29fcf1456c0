/*
 * Reads a directory into flat arrays that refer to each other by index, probing entries for
 * subdirectories on request. read_directory opens the listing and, if that succeeds, lets
 * read_entries fill the rest.
 */
#include "dir_reader.h"

#include <cstring>

void read_entries(bool IN_look, read_dir* IN_out)
{
    dir_listing* listing = IN_out->listing.get();
    entry_type type = entry_type::unknown;
    while (const char* name = dir_next(listing, &type)) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        read_entry e;
        // An offset, not a pointer: names may move in memory as it grows.
        e.name = static_cast<std::uint32_t>(IN_out->names.size());
        e.type = type;
        IN_out->names.append(name);
        IN_out->names.push_back('\0');
        // Entries listed as not_directory are never probed, which saves a call for each.
        if (IN_look && type != entry_type::not_directory) {
            entry_info info;
            e.looked = true;
            e.probed = static_cast<signed char>(dir_probe(listing, name, type, &info));
            e.is_link = info.is_link == 1;
            if (e.probed == 1) {
                e.directory = static_cast<std::int32_t>(IN_out->dirs.size());
                // The entry is appended after this, so the present size is the index it will get.
                IN_out->dirs.push_back(read_subdir{info, static_cast<std::uint32_t>(IN_out->entries.size())});
            }
        }
        IN_out->entries.push_back(e);
    }
    IN_out->read_failed = dir_read_failed(*listing) == 1;
}

void read_directory(const dir_listing* IN_parent, const char* IN_name,
                    std::shared_ptr<dir_listing> IN_listing, bool IN_look, read_dir* IN_out)
{
    IN_out->listing = std::move(IN_listing);
    IN_out->opened = dir_open(IN_parent, IN_name, IN_out->listing.get());
    if (IN_out->opened != dir_open_result::opened)
        return;
    read_entries(IN_look, IN_out);
}
