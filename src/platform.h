// The operating system seen by the walk and the patcher: directory listings,
// file identity and file access. Everything platform-specific stays behind
// these declarations, so that the walk and the patcher never change for a port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
using native_file = void*;
#else
using native_file = int;
#endif

// What makes two paths the same directory, whatever links led to them.
struct file_identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};

inline bool operator==(const file_identity& a, const file_identity& b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

// What the listing already knows of an entry; `unknown` asks for a look.
enum class entry_type { unknown, directory, not_directory };

struct dir_listing_state;

// An open directory: the base against which its entries are opened, and the
// cursor over them. Closed by its destructor.
class dir_listing {
  public:
    dir_listing() = default;
    ~dir_listing();
    dir_listing(const dir_listing&) = delete;
    dir_listing& operator=(const dir_listing&) = delete;

    dir_listing_state* state = nullptr;
};

// Stores in IN_id the identity of the directory named IN_name inside IN_parent
// (or, with a null IN_parent, IN_name itself as a path), links followed.
// Returns 1 when it is an existing directory, 0 otherwise.
int dir_probe(const dir_listing* IN_parent, const char* IN_name, file_identity* IN_id);

// Opens the listing of the directory IN_name inside IN_parent (or the path
// IN_name with a null IN_parent). A directory whose entries cannot be fetched
// gives a listing with no entries.
void dir_open(const dir_listing* IN_parent, const char* IN_name, dir_listing* IN_out);

// Returns the name of the next entry ("." and ".." included) and stores what the
// listing tells of its type, or returns null once the entries are exhausted or
// cannot be fetched. The name is valid until the next call.
const char* dir_next(dir_listing* IN_listing, entry_type* IN_type);

// Holds an open file and closes it, once, on every path out of its owner.
class open_file {
  public:
    open_file() = default;
    ~open_file() { close(); }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;

    // Returns 0, or -1 when the close reports a failure (data may not be stored).
    int close();

    native_file fd{};
    bool open = false;
};

// Opens IN_name inside IN_parent (or the path IN_name with a null IN_parent)
// for reading and writing in binary mode, without creating it and without
// waiting on devices or pipes. Returns 0, or -1 when it cannot be opened.
int file_open_rw(const dir_listing* IN_parent, const char* IN_name, open_file* IN_out);

// Returns the size the file's status reports, or -1 on failure.
long long file_size(const open_file& IN_file);

// Reads up to IN_len bytes from offset IN_offset, retrying interruptions and
// short reads, stopping at the end of the file. Returns the number of bytes
// read, or -1 on a read error.
long long file_read_at(const open_file& IN_file, unsigned char* IN_buf, std::size_t IN_len,
                       long long IN_offset);

// Writes all IN_len bytes at offset IN_offset, completing short writes.
// Returns 0, or -1 when any part of them could not be written.
int file_write_at(const open_file& IN_file, const unsigned char* IN_buf, std::size_t IN_len,
                  long long IN_offset);

// Makes standard output write the report's bytes as given, with no line-end
// translation, so that every platform prints the same report.
void output_as_bytes();
