// The operating system seen by the tool: directory listings, file identity,
// file access, the command line's text and the report's stream. Everything
// platform-specific stays behind these declarations, so that the walk and the
// patcher never change for a port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
using native_file = void*;
#else
using native_file = int;
#endif

// What makes two paths the same file or directory, whatever links led to them.
struct file_identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};

inline bool operator==(const file_identity& a, const file_identity& b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

// What the listing already knows of an entry; `unknown` asks for a look.
enum class entry_type { unknown, directory, not_directory, link };

// What an entry leads to, links followed. `stamp` holds the times of a
// directory, so that two directories that merely share an identity number
// (some filesystems make them up) can be told apart from one reached twice.
struct entry_info {
    int is_directory = 0;
    int is_link = 0; // the entry itself is a link (a reparse point on Windows)
    file_identity id;
    std::uint64_t stamp[2] = {0, 0};
};

struct dir_listing_state;

// An open directory: the base against which its entries are opened, and the
// cursor over them. Closed by its destructor or by dir_close.
class dir_listing {
  public:
    dir_listing() = default;
    ~dir_listing();
    dir_listing(const dir_listing&) = delete;
    dir_listing& operator=(const dir_listing&) = delete;

    dir_listing_state* state = nullptr;
};

// Describes in IN_info the entry IN_name of IN_parent (or, with a null
// IN_parent, the path IN_name itself); IN_known is what its listing said.
// Returns 1 when it leads to an existing directory, 0 otherwise; -1 when
// the listing says it is a directory but its status cannot be taken (no
// search access to IN_parent, an I/O error): a directory that cannot be
// walked, never a file; -2 when the listing does not say what it is (some
// network and FUSE filesystems never do) and its status cannot be taken for
// another reason than its being gone: a directory or a file, none can tell.
int dir_probe(const dir_listing* IN_parent, const char* IN_name, entry_type IN_known, entry_info* IN_info);

enum class dir_open_result {
    opened,
    unreadable,         // a directory whose entries cannot be fetched (no read access)
    out_of_descriptors, // the process holds all the descriptors it may
    failed,             // any other failure
};

// Opens the listing of the directory IN_name inside IN_parent (or the path
// IN_name with a null IN_parent), for its entries and as a base for theirs.
dir_open_result dir_open(const dir_listing* IN_parent, const char* IN_name, dir_listing* IN_out);

// Opens, as a base only (no entries), the directory that holds the open
// directory IN_child: its parent, as the system names it (on POSIX "..", which
// for a directory reached through a link is the link target's parent).
dir_open_result dir_open_parent(const dir_listing& IN_child, dir_listing* IN_out);

// Opens, as a base only, the directory IN_name inside IN_parent (or the path
// IN_name with a null IN_parent), links followed.
dir_open_result dir_open_base(const dir_listing* IN_parent, const char* IN_name, dir_listing* IN_out);

// Stores the identity of the open directory. Returns 0, or -1 on failure.
int dir_identity(const dir_listing& IN_listing, file_identity* IN_id);

// Returns the name of the next entry ("." and ".." included) and stores what the
// listing tells of its type, or returns null once the entries are exhausted or
// cannot be fetched. The name is valid until the next call.
const char* dir_next(dir_listing* IN_listing, entry_type* IN_type);

// Returns 1 when the last dir_next returned null because an entry could not
// be fetched (an I/O error part way through the listing), not because the
// entries were exhausted; else 0.
int dir_read_failed(const dir_listing& IN_listing);

// Closes the listing and its base, at once.
void dir_close(dir_listing* IN_listing);

// How many more files and directories this process may hold open at once.
long descriptors_free();

// Makes room for IN_more descriptors beyond those open now in the process's
// table of them, within its limit. Called while the process has one thread:
// Linux grows the table by doubling it, and while other threads share it,
// each growth waits out a grace period of the system's (milliseconds, that
// every thread opening a file meanwhile waits too). A process started by a
// shell that had only its three standard descriptors open starts with room
// for 64.
void descriptors_make_room(long IN_more);

// How many processors this process may run on (its affinity), at least 1.
int usable_cpus();

// 1 when the processor has AVX2 and the system saves its registers (x86
// only), else 0. Asked of the processor itself: the compiler's runtime check
// needs a support library that not every system's C library provides.
int cpu_has_avx2();

// The decision cpu_has_avx2 makes, from what the processor says: ECX of
// CPUID leaf 1, EBX of leaf 7 (subleaf 0) and the low word of XCR0 (0 when
// OSXSAVE is clear). 1 when AVX2 may be used, else 0.
int avx2_usable(unsigned IN_leaf1_ecx, unsigned IN_leaf7_ebx, unsigned IN_xcr0);

// What this process's threads but the calling one have done so far, summed
// over them, in seconds: run on a processor (IN_running), and waited, ready
// to run, for one (IN_queued), as when other programs keep the processors
// busy. Returns how many threads that counts, or -1 where the system does
// not tell (then neither is set).
int others_schedule(double* IN_running, double* IN_queued);

// The bytes this process has had read from storage so far (not those found
// in memory already) in IN_bytes. Returns 0, or -1 where the system does not
// tell.
int storage_read_bytes(long long* IN_bytes);

// What one thread sleeps on until another lets it go on: on Linux a word the
// system waits on, so that a sleep costs one call and its wake-up one more,
// and neither is made when the other thread came first; elsewhere a lock and
// a condition. Null when it cannot be made.
struct thread_gate;
thread_gate* gate_make();
void gate_free(thread_gate* IN_gate);
// Returns once IN_gate has been opened (at once when it was opened already),
// and closes it again. One thread waits on a gate.
void gate_wait(thread_gate* IN_gate);
// Opens IN_gate, waking the thread waiting on it.
void gate_open(thread_gate* IN_gate);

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
// waiting on devices or pipes. Returns 0; -2 when it is held open for
// writing elsewhere (Windows) or held against opening for a moment (a lease,
// Linux); -1 when it cannot be opened. file_open_read likewise.
int file_open_rw(const dir_listing* IN_parent, const char* IN_name, open_file* IN_out);

// Opens IN_name inside IN_parent (or the path IN_name with a null IN_parent)
// for reading only, in binary mode, without waiting on devices or pipes.
// Returns 0, or -1 when it cannot be opened.
int file_open_read(const dir_listing* IN_parent, const char* IN_name, open_file* IN_out);

// What the open file's status says of it now.
struct file_status {
    long long size = 0;
    file_identity id;
    long links = 1; // names the file has; more than one: it can be met again
    // When its bytes and its status last changed, as the system keeps them,
    // for comparing only: a file rewritten in place at the same size shows
    // it here alone. Both 0 on Windows, where a file open to be changed is
    // shared with readers only, so that no other program writes it meanwhile.
    long long modified = 0;
    long long changed = 0;
};

// Stores the file's status. Returns 0, or -1 on failure.
int file_stat(const open_file& IN_file, file_status* IN_status);

// Stores the size of the open file as it is now: less than its whole status,
// for a question asked before every write. Returns 0, or -1 on failure.
int file_size_now(const open_file& IN_file, long long* IN_size);

// Keeps, as far as the system can, every other program from opening the open
// file IN_file, or cutting it short by its name, until file_let_go: a size
// taken meanwhile still holds at the write after it, which no call makes
// conditional on the size. Returns 1 when it is held, 0 when it cannot be
// (the file is open elsewhere, not the user's own, or the system or the
// filesystem has no such hold). Others wait while it is held (on Linux at
// most the system's lease break time), so it is held for writes only, never
// across a read. Windows opens a file to be changed shared with readers
// only, which holds it already.
int file_hold(const open_file& IN_file);
void file_let_go(const open_file& IN_file);

// Reads up to IN_len bytes from offset IN_offset, retrying interruptions and
// short reads, stopping at the end of the file. Returns the number of bytes
// read, or -1 on a read error.
long long file_read_at(const open_file& IN_file, unsigned char* IN_buf, std::size_t IN_len,
                       long long IN_offset);

// Writes all IN_len bytes at offset IN_offset, completing short writes.
// Returns 0, or -1 when any part of them could not be written.
int file_write_at(const open_file& IN_file, const unsigned char* IN_buf, std::size_t IN_len,
                  long long IN_offset);

// Asks the memory allocator, where it can be asked, to keep what it has
// rather than give it back and take it again: threads that keep growing and
// shrinking their heaps take the process's lock on its memory map, which
// every thread copying a file into its buffer needs too.
void memory_setup();

// Prepares standard output for the report: its bytes written as given, with no
// line-end translation, and a reader that went away or a full device costing
// only the report, never the run. Returns 1 when it is a terminal, else 0.
int output_setup();

// Writes IN_len bytes of report text to standard output: as they are, except
// to a Windows console, which is given the text as wide characters so that it
// shows every one of them whatever its code page. Call output_setup first.
void output_write(const char* IN_text, std::size_t IN_len);

// Called once, after the last line of the report. When the process has a
// console of its own (a Windows program started from Explorer, whose window
// closes as soon as it ends) and standard input and output are that console,
// asks for a key there and waits for one, so that the report can be read.
// Nothing when the console is shared with the program that started this one
// (cmd, PowerShell, a terminal), when input or output goes elsewhere, when the
// environment variable CI is set, and on other systems.
void keep_own_console_open();

// The absolute form of the directory path IN_dir, "." and ".." resolved and
// links kept, as the system gives it: a network folder keeps its leading
// "\\server\share". Returns 0, or -1 when it cannot be resolved.
int dir_absolute(const char* IN_dir, std::string* IN_out);

// The command line's arguments, the program's name first, as report text: on
// Windows converted from the wide command line to UTF-8, elsewhere as given.
// None when the command line cannot be read.
void command_arguments(int argc, char** argv, std::vector<std::string>* IN_out);

// The bytes stored in a bank name field for the name IN_name (report text, as
// command_arguments gives it): on Windows those of the ANSI code page, elsewhere
// the bytes as given. Returns 0, or -1 when that code page cannot hold the name.
int name_to_field(const char* IN_name, std::string* IN_out);

// The report text of IN_bytes, a name as a bank name field holds it: the
// inverse of name_to_field.
void field_to_name(const char* IN_bytes, std::string* IN_out);

// The character that begins the IN_len bytes at IN_bytes (IN_len at least 1),
// bytes as a bank name field holds them. When it is a character of the
// names' encoding that shows as itself (see char_shows_alone), appends its
// report text to IN_out and returns its length in bytes. Else it appends
// nothing and returns minus the number of bytes to show as escapes: those of
// the whole character when they make one that does not show as itself (a
// control, a mark, a space other than U+0020, an invisible character), or 1
// for a byte that begins no whole character. The encoding is the one
// name_to_field stores: on Windows the ANSI code page, where a character counts
// only when name_to_field would store it as these very bytes; elsewhere UTF-8.
int name_char(const unsigned char* IN_bytes, std::size_t IN_len, std::string* IN_out);
