// Injects I/O faults into the tool at the system-call boundary, for the files
// it opens for reading and writing (and, when asked, for reading only). Loaded with LD_PRELOAD; the faults
// are read from VLQ_FAULTS, a comma-separated list of:
//   open=ERRNO        every open for reading and writing fails with ERRNO
//   read=N:ERRNO      the N-th read fails with ERRNO
//   shrink=BYTES      reads see the file end after BYTES bytes
//   shrink=N:BYTES    the same, for the N-th such file opened only
//   truncate=BYTES    after the first read the file is cut to BYTES bytes, as
//                     by another program between the tool's read and its writes
//   rewrite=OFFSET    a moment after the first read of the byte at OFFSET
//                     (the system's clock has moved on), another program
//                     writes the file over in place, every byte 'r', its
//                     size kept
//   keepmtime         that program then sets the file's time of modification
//                     back as it was (as copies that keep times do): only the
//                     time of the change of its status shows it
//   frozentimes       the status of a file shows the times it showed first,
//                     whatever is done to it, as on a filesystem whose times
//                     are coarser than what happens (2 s on FAT)
//   shortread=N       the N-th read returns the first half of what it asked
//                     for, the rest of the file still there, as FUSE and
//                     network filesystems may
//   peek              before every read of a file that does not start at its
//                     first byte, another handle tries to open it, without
//                     waiting; at exit, "held off at a read: K of N" goes to
//                     standard error
//   write=N:ERRNO     the N-th write fails with ERRNO, writing nothing
//   shortwrite=N      the N-th write stores only its first half
//   close=ERRNO       closing reports ERRNO (after really closing)
//   eintr             every read and write is interrupted once first
//   noreopen=NAME     a directory named NAME opens once only, and no
//                     directory can be opened through ".."
//   sameas=NAME       the status of an entry named NAME is that of the
//                     current directory, as some filesystems make up identities
//   readonly          read, shrink and close faults apply to files opened for
//                     reading only too (opens for writing still fail alone)
//   readdir=NAME:K:ERRNO  the K-th entry read from the listing of a directory
//                     named NAME (any directory with *) fails with ERRNO, as a
//                     disk does when it cannot read the rest of a listing
//   stat=NAME:ERRNO   the status of an entry named NAME cannot be taken
//   swapdir=N:NAME:PATH  just before the N-th opening of a directory named
//                     NAME, another program renames it to NAME.moved and puts
//                     the directory PATH in its place
//   swapafter=N:NAME:PATH  the same, just after the N-th opening of a file
//                     or directory named NAME, PATH a file or a directory
//   slowopen=NAME:US  every opening of a file named NAME (any file with *) but
//                     its first is US microseconds slow, as on a busy or
//                     remote filesystem
//   slowopenall=NAME:US  the same, the first opening included
//   slowclose=NAME:US  closing a file named NAME after a write to it is US
//                     microseconds slow, as on a filesystem that stores it then
//   oneread=US        reads of tracked files are served one at a time, each
//                     US microseconds slow, and ten times as slow when another
//                     read was in hand or waiting as it came, as on a medium
//                     that serves one request at a time and must move between
//                     readers; at exit, "last read by the main thread" or
//                     "last read by another thread" goes to standard error
//   slowwait=US       every wait on a condition starts US microseconds late,
//                     as when the scheduler takes its thread away between
//                     the check of what it waits for and its sleep
//   slowread=NAME:US  every read of a file named NAME (NAME* : any name that
//                     starts so; * : any file) is US microseconds slow, each
//                     on its own, as on a medium that serves many at once
//   slowhelp=NAME:US  the same for reads by any thread but the one that
//                     opened the file, as when the thread that took the file
//                     keeps its place in the medium's line and others wait
//   slowlisting=US    the first entry of every directory listing comes US
//                     microseconds late, as on a network filesystem
//   truncwrite=K:BYTES  after the K-th write, another program cuts the file
//                     written to BYTES bytes
//   cutbefore=K:BYTES  just before the K-th write, after the tool's look at
//                     the file's size, another process cuts the file to BYTES
//                     bytes by its name; the write waits for the cut up to
//                     300 ms (a hold on the file keeps it waiting), and the
//                     file's close waits until the cut is done
//   emfile=NAME       the first opening of a directory named NAME fails with
//                     EMFILE, as when another thread holds the last descriptors
//   emfile=NAME:K     the first K such openings fail so
//   newerrno          every allocation by operator new leaves errno set to
//                     ENOMEM, as an allocator may even when it succeeds
// And what it saw, written to standard error at exit, one line each:
//   inflight=NAME     "most reads at once: N", of files named NAME (as for
//                     slowread), counted as they are asked for
//   readers=NAME|...  "NAME read by K threads": how many threads read the
//                     files so named (as for slowread), for each NAME given,
//                     in the order of the names; then "most reads by one
//                     thread: X of Y" over them all
//   stretch=NAME      "stretch: cpu C us, wall W us": the processor time the
//                     whole process took, and the time that passed, from the
//                     first opening of a directory named NAME to the last
//   threads           "most threads: N": the most threads the process had
//                     at any opening of a file or directory, the main one
//                     included, as the system counts them; then "room at
//                     start: R" and "least room with threads: S": how many
//                     descriptors the process's table had room for as the
//                     process started, and the least at an opening while
//                     other threads shared it (-1: none)
//   unknowntype       listings give no entry's type (DT_UNKNOWN), as some
//                     network and FUSE filesystems do
// Counts run over all such files of one run.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <system_error>
#include <mutex>
#include <new>
#include <set>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Set once the settings are read: allocations made while they are being read
// must not read them.
std::atomic<bool> errno_after_new{false};

struct faults {
    int open_errno = 0;
    long read_at = 0;
    int read_errno = 0;
    long long shrink = -1;
    long shrink_file = 0; // 0: every file
    long long truncate = -1;
    long long rewrite_at = -1;
    bool keep_mtime = false;
    bool frozen_times = false;
    long short_read_at = 0;
    bool peek = false;
    std::string noreopen;
    std::string sameas;
    long write_at = 0;
    int write_errno = 0;
    long short_write_at = 0;
    int close_errno = 0;
    bool eintr = false;
    bool readonly = false;
    std::string readdir_name;
    long readdir_at = 0;
    int readdir_errno = 0;
    std::string stat_name;
    int stat_errno = 0;
    long swap_at = 0;
    bool swap_after = false;
    std::string swap_name, swap_with;
    std::string slow_name;
    long slow_open_us = 0;
    bool slow_first = false;
    long slow_wait_us = 0;
    long one_read_us = 0;
    std::string slow_read_name;
    long slow_read_us = 0;
    bool slow_help = false; // slow_read_* only for threads other than the opener
    long slow_listing_us = 0;
    long trunc_write_at = 0;
    long long trunc_write_to = 0;
    std::string slow_close_name;
    long slow_close_us = 0;
    long cut_before_at = 0;
    long long cut_before_to = 0;
    std::string emfile_name;
    long emfile_times = 1;
    bool new_errno = false;
    std::string inflight_name;
    std::vector<std::string> readers; // names, as for slowread
    bool threads = false;
    bool unknown_type = false;
    std::string stretch_name;
};

// Whether IN_name is named by IN_pattern: "*" names any, "PRE*" any that
// starts with PRE, anything else that one name only.
bool named_by(const std::string& IN_pattern, const char* IN_name)
{
    if (IN_pattern.empty())
        return false;
    if (IN_pattern.back() == '*')
        return std::strncmp(IN_name, IN_pattern.c_str(), IN_pattern.size() - 1) == 0;
    return IN_pattern == IN_name;
}

// The fields of IN_value separated by colons, at most IN_count of them: the
// last one keeps any further colons.
std::vector<std::string> fields_of(const std::string& IN_value, std::size_t IN_count)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (out.size() + 1 < IN_count) {
        std::size_t colon = IN_value.find(':', start);
        if (colon == std::string::npos)
            break;
        out.push_back(IN_value.substr(start, colon - start));
        start = colon + 1;
    }
    out.push_back(IN_value.substr(start));
    return out;
}

int errno_named(const std::string& IN_name)
{
    static const struct {
        const char* name;
        int value;
    } names[] = {{"EACCES", EACCES}, {"ENOENT", ENOENT}, {"EISDIR", EISDIR}, {"EIO", EIO},
                 {"ENOSPC", ENOSPC}, {"EROFS", EROFS},   {"EDQUOT", EDQUOT}};
    for (const auto& n : names)
        if (IN_name == n.name)
            return n.value;
    return EIO;
}

const faults& settings()
{
    static faults f = [] {
        faults out;
        const char* env = std::getenv("VLQ_FAULTS");
        std::string wanted = env != nullptr ? env : "";
        std::size_t start = 0;
        while (start < wanted.size()) {
            std::size_t comma = wanted.find(',', start);
            if (comma == std::string::npos)
                comma = wanted.size();
            std::string item = wanted.substr(start, comma - start);
            start = comma + 1;
            std::size_t eq = item.find('=');
            std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
            std::size_t colon = value.find(':');
            long n = std::atol(value.c_str());
            int err = errno_named(colon == std::string::npos ? value : value.substr(colon + 1));
            if (key == "open")
                out.open_errno = err;
            else if (key == "read")
                out.read_at = n, out.read_errno = err;
            else if (key == "shrink" && colon == std::string::npos)
                out.shrink = n;
            else if (key == "shrink")
                out.shrink_file = n, out.shrink = std::atoll(value.c_str() + colon + 1);
            else if (key == "truncate")
                out.truncate = n;
            else if (key == "rewrite")
                out.rewrite_at = std::atoll(value.c_str());
            else if (key == "keepmtime")
                out.keep_mtime = true;
            else if (key == "frozentimes")
                out.frozen_times = true;
            else if (key == "shortread")
                out.short_read_at = n;
            else if (key == "peek")
                out.peek = true;
            else if (key == "noreopen")
                out.noreopen = value;
            else if (key == "sameas")
                out.sameas = value;
            else if (key == "write")
                out.write_at = n, out.write_errno = err;
            else if (key == "shortwrite")
                out.short_write_at = n;
            else if (key == "close")
                out.close_errno = err;
            else if (key == "eintr")
                out.eintr = true;
            else if (key == "readonly")
                out.readonly = true;
            else if (key == "readdir") {
                std::vector<std::string> v = fields_of(value, 3);
                if (v.size() == 3)
                    out.readdir_name = v[0], out.readdir_at = std::atol(v[1].c_str()),
                    out.readdir_errno = errno_named(v[2]);
            } else if (key == "stat") {
                std::vector<std::string> v = fields_of(value, 2);
                if (v.size() == 2)
                    out.stat_name = v[0], out.stat_errno = errno_named(v[1]);
            } else if (key == "swapdir" || key == "swapafter") {
                std::vector<std::string> v = fields_of(value, 3);
                if (v.size() == 3)
                    out.swap_at = std::atol(v[0].c_str()), out.swap_name = v[1], out.swap_with = v[2],
                    out.swap_after = key == "swapafter";
            } else if (key == "slowopen" || key == "slowopenall") {
                std::vector<std::string> v = fields_of(value, 2);
                if (v.size() == 2)
                    out.slow_name = v[0], out.slow_open_us = std::atol(v[1].c_str()),
                    out.slow_first = key == "slowopenall";
            } else if (key == "slowwait")
                out.slow_wait_us = n;
            else if (key == "oneread")
                out.one_read_us = n;
            else if (key == "slowread" || key == "slowhelp") {
                std::vector<std::string> v = fields_of(value, 2);
                if (v.size() == 2)
                    out.slow_read_name = v[0], out.slow_read_us = std::atol(v[1].c_str()),
                    out.slow_help = key == "slowhelp";
            } else if (key == "slowlisting")
                out.slow_listing_us = n;
            else if (key == "truncwrite")
                out.trunc_write_at = n, out.trunc_write_to = std::atoll(value.c_str() + colon + 1);
            else if (key == "slowclose" && colon != std::string::npos)
                out.slow_close_name = value.substr(0, colon),
                out.slow_close_us = std::atol(value.c_str() + colon + 1);
            else if (key == "cutbefore")
                out.cut_before_at = n, out.cut_before_to = std::atoll(value.c_str() + colon + 1);
            else if (key == "emfile") {
                std::vector<std::string> v = fields_of(value, 2);
                out.emfile_name = v[0];
                if (v.size() == 2)
                    out.emfile_times = std::atol(v[1].c_str());
            } else if (key == "newerrno")
                out.new_errno = true;
            else if (key == "inflight")
                out.inflight_name = value;
            else if (key == "readers")
                for (std::size_t from = 0; from <= value.size();) {
                    std::size_t bar = value.find('|', from);
                    if (bar == std::string::npos)
                        bar = value.size();
                    out.readers.push_back(value.substr(from, bar - from));
                    from = bar + 1;
                }
            else if (key == "threads")
                out.threads = true;
            else if (key == "stretch")
                out.stretch_name = value;
            else if (key == "unknowntype")
                out.unknown_type = true;
        }
        errno_after_new.store(out.new_errno);
        return out;
    }();
    return f;
}

// The descriptors the tool opened for reading and writing, and which of them
// the shrink applies to. The tool's threads share one table of descriptors:
// a file one thread opened may be read by another.
std::atomic<bool> tracked[4096];
std::atomic<bool> shrunk[4096];
std::atomic<bool> slow_reads[4096];
std::atomic<bool> slow_closes[4096]; // named for slowclose
std::atomic<bool> wrote_to[4096];    // since it was opened
std::atomic<pid_t> opener[4096];
std::atomic<long> files, reads, writes;
std::atomic<int> noreopen_opened;
std::atomic<bool> truncated;
std::atomic<bool> rewritten;
std::atomic<bool> listing_named[4096];
std::atomic<long> listing_reads[4096];
std::atomic<bool> listing_started[4096];
std::atomic<long> emfile_given;
// Reads watched for how many come at once, and by whom.
std::atomic<bool> watched[4096];
std::atomic<int> in_flight{0}, most_in_flight{0};
std::atomic<bool> reader_watched[4096];
std::mutex readers_lock;
std::string reader_names[4096];                  // under readers_lock
std::set<std::pair<std::string, pid_t>> read_by; // under readers_lock
std::vector<std::pair<pid_t, long>> reads_by;    // under readers_lock
std::atomic<long> most_threads{0};
std::atomic<long> start_room{-1}, least_shared_room{-1};
// The stretch: processor and wall times at its first and its last opening,
// in microseconds.
std::mutex stretch_lock;
long long stretch_cpu[2] = {-1, -1}, stretch_wall[2] = {-1, -1}; // under stretch_lock

long long clock_us(clockid_t IN_clock)
{
    struct timespec ts;
    clock_gettime(IN_clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void note_stretch()
{
    const long long cpu = clock_us(CLOCK_PROCESS_CPUTIME_ID), wall = clock_us(CLOCK_MONOTONIC);
    std::lock_guard<std::mutex> guard(stretch_lock);
    if (stretch_cpu[0] < 0)
        stretch_cpu[0] = cpu, stretch_wall[0] = wall;
    stretch_cpu[1] = cpu, stretch_wall[1] = wall;
}

// How many descriptors the table has room for, in the status IN_status.
long descriptor_room(const char* IN_status)
{
    const char* size = std::strstr(IN_status, "\nFDSize:");
    return size == nullptr ? -1 : std::atol(size + 8);
}

// Reads the process's status, as the system tells it, into IN_buf; false
// when it cannot.
bool read_own_status(char (&IN_buf)[4096])
{
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return false;
    // Past every interceptor, as the opening is: a checked build would
    // otherwise take this descriptor for another one of the same number.
    const ssize_t n = syscall(SYS_read, fd, IN_buf, sizeof IN_buf - 1);
    syscall(SYS_close, fd);
    if (n <= 0)
        return false;
    IN_buf[n] = '\0';
    return true;
}

// Notes how many threads the process has now, as the system says.
void count_threads()
{
    char buf[4096];
    if (!read_own_status(buf))
        return;
    const char* at = std::strstr(buf, "\nThreads:");
    if (at == nullptr)
        return;
    const long now = std::atol(at + 9);
    long most = most_threads.load();
    while (now > most && !most_threads.compare_exchange_weak(most, now)) {
    }
    const long room = descriptor_room(buf);
    if (now < 2 || room < 0)
        return;
    long least = least_shared_room.load();
    while ((least < 0 || room < least) && !least_shared_room.compare_exchange_weak(least, room)) {
    }
}
std::atomic<long> swap_opens;
std::mutex one_read_lock;
std::atomic<int> one_read_in_line{0};
std::atomic<bool> last_read_by_main{false};

// Returns true when a file named IN_name was opened before in this run.
bool opened_before(const char* IN_name)
{
    static std::mutex lock;
    static std::set<std::string> names;
    std::lock_guard<std::mutex> guard(lock);
    return !names.insert(IN_name).second;
}

const char* last_name(const char* IN_path)
{
    const char* slash = std::strrchr(IN_path, '/');
    return slash != nullptr ? slash + 1 : IN_path;
}
thread_local bool interrupted_read, interrupted_write;

bool is_tracked(int IN_fd)
{
    return IN_fd >= 0 && IN_fd < 4096 && tracked[IN_fd];
}

// With "eintr", fails every other call of a kind with EINTR, starting with the
// first: each call the tool makes is interrupted once, then let through.
bool interrupt_once(bool* IN_interrupted)
{
    if (!settings().eintr)
        return false;
    *IN_interrupted = !*IN_interrupted;
    if (*IN_interrupted)
        errno = EINTR;
    return *IN_interrupted;
}

template <typename F> F next(const char* IN_name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, IN_name));
}

// The tool's opens, whichever entry point of the C library they come by.
int faulted_openat(int IN_dir, const char* IN_path, int IN_flags, mode_t IN_mode)
{
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    const faults& f = settings();
    bool rw = (IN_flags & O_ACCMODE) == O_RDWR;
    if (rw && f.open_errno != 0) {
        errno = f.open_errno;
        return -1;
    }
    if (!f.noreopen.empty() && (IN_flags & O_DIRECTORY) != 0) {
        if (std::strcmp(IN_path, "..") == 0 ||
            (std::strcmp(last_name(IN_path), f.noreopen.c_str()) == 0 && noreopen_opened++ > 0)) {
            errno = ENOENT;
            return -1;
        }
    }
    const bool swap = !f.swap_name.empty() && ((IN_flags & O_DIRECTORY) != 0 || f.swap_after) &&
                      std::strcmp(last_name(IN_path), f.swap_name.c_str()) == 0 && ++swap_opens == f.swap_at;
    auto swap_now = [&] {
        const std::string moved = std::string(IN_path) + ".moved";
        renameat(IN_dir, IN_path, IN_dir, moved.c_str());
        renameat(AT_FDCWD, f.swap_with.c_str(), IN_dir, IN_path);
    };
    if (swap && !f.swap_after)
        swap_now();
    if ((IN_flags & O_DIRECTORY) != 0 && named_by(f.emfile_name, last_name(IN_path)) &&
        emfile_given.fetch_add(1) < f.emfile_times) {
        errno = EMFILE;
        return -1;
    }
    if (!f.slow_name.empty() && (IN_flags & O_DIRECTORY) == 0 &&
        (f.slow_name == "*" || std::strcmp(last_name(IN_path), f.slow_name.c_str()) == 0) &&
        (opened_before(last_name(IN_path)) || f.slow_first))
        usleep(static_cast<useconds_t>(f.slow_open_us));
    if (f.threads)
        count_threads();
    if ((IN_flags & O_DIRECTORY) != 0 && named_by(f.stretch_name, last_name(IN_path)))
        note_stretch();
    int fd = real(IN_dir, IN_path, IN_flags, IN_mode);
    if (swap && f.swap_after && fd >= 0)
        swap_now();
    if (fd >= 0 && fd < 4096) {
        listing_named[fd] = (IN_flags & O_DIRECTORY) != 0 && !f.readdir_name.empty() &&
                            (f.readdir_name == "*" || f.readdir_name == last_name(IN_path));
        listing_reads[fd] = 0;
        listing_started[fd] = false;
        const bool file = (IN_flags & O_DIRECTORY) == 0;
        slow_reads[fd] = file && named_by(f.slow_read_name, last_name(IN_path));
        slow_closes[fd] = file && named_by(f.slow_close_name, last_name(IN_path));
        wrote_to[fd] = false;
        opener[fd] = gettid();
        watched[fd] = file && named_by(f.inflight_name, last_name(IN_path));
        bool reader = false;
        for (const std::string& name : f.readers)
            if (file && !reader && named_by(name, last_name(IN_path))) {
                std::lock_guard<std::mutex> guard(readers_lock);
                reader_names[fd] = name;
                reader = true;
            }
        reader_watched[fd] = reader;
    }
    bool faulted = rw || (f.readonly && (IN_flags & O_ACCMODE) == O_RDONLY && (IN_flags & O_DIRECTORY) == 0);
    if (fd >= 0 && fd < 4096) {
        tracked[fd] = faulted;
        shrunk[fd] = faulted && (f.shrink_file == 0 || ++files == f.shrink_file);
    }
    return fd;
}

} // namespace

extern "C" {

int openat(int IN_dir, const char* IN_path, int IN_flags, ...)
{
    mode_t mode = 0;
    if ((IN_flags & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, IN_flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned));
        va_end(ap);
    }
    return faulted_openat(IN_dir, IN_path, IN_flags, mode);
}

// What a build with the C library's checked calls (-D_FORTIFY_SOURCE) calls
// for an open whose flags are known only when it runs, and which takes no
// mode: the same open, once the C library has checked that none is needed.
int __openat_2(int IN_dir, const char* IN_path, int IN_flags)
{
    if ((IN_flags & O_CREAT) != 0 || (IN_flags & O_TMPFILE) == O_TMPFILE) {
        static auto real = next<int (*)(int, const char*, int)>("__openat_2");
        return real(IN_dir, IN_path, IN_flags);
    }
    return faulted_openat(IN_dir, IN_path, IN_flags, 0);
}

} // extern "C"

namespace {

// The name the open file IN_fd was opened by, or "" when it cannot be told.
std::string path_of(int IN_fd)
{
    std::error_code ec;
    const std::string path =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(IN_fd), ec).string();
    return ec ? std::string() : path;
}

// "peek": reads looked at, and how many found the file held off other handles.
std::atomic<long> peeked{0}, held_off{0};

// Another handle of the file open as IN_fd tries to open it, as another
// program would, and gives up at once if it is held.
void peek_at(int IN_fd)
{
    const std::string path = path_of(IN_fd);
    if (path.empty())
        return;
    static auto real_openat = next<int (*)(int, const char*, int, ...)>("openat");
    const int other = real_openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ++peeked;
    if (other >= 0)
        syscall(SYS_close, other);
    else if (errno == EWOULDBLOCK)
        ++held_off;
}

ssize_t faulted_pread(int IN_fd, void* IN_buf, size_t IN_len, off_t IN_offset)
{
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (!is_tracked(IN_fd))
        return real(IN_fd, IN_buf, IN_len, IN_offset);
    const faults& f = settings();
    if (f.peek && IN_offset > 0)
        peek_at(IN_fd);
    if (interrupt_once(&interrupted_read))
        return -1;
    if (++reads == f.read_at) {
        errno = f.read_errno;
        return -1;
    }
    if (reads == f.short_read_at && IN_len > 1)
        IN_len /= 2;
    if (f.one_read_us > 0) {
        // Which thread reads is nothing to the medium: readers cost it only
        // when their requests meet.
        const bool met = one_read_in_line.fetch_add(1) > 0;
        {
            std::lock_guard<std::mutex> guard(one_read_lock);
            usleep(static_cast<useconds_t>(f.one_read_us * (met ? 10 : 1)));
            last_read_by_main.store(gettid() == getpid());
        }
        one_read_in_line.fetch_sub(1);
    }
    if (f.shrink >= 0 && shrunk[IN_fd]) {
        if (IN_offset >= f.shrink)
            return 0;
        if (static_cast<long long>(IN_len) > f.shrink - IN_offset)
            IN_len = static_cast<size_t>(f.shrink - IN_offset);
    }
    ssize_t got = real(IN_fd, IN_buf, IN_len, IN_offset);
    if (got >= 0 && f.truncate >= 0 && !truncated.exchange(true)) {
        static auto real_ftruncate = next<int (*)(int, off_t)>("ftruncate");
        struct stat st;
        if (fstat(IN_fd, &st) == 0 && st.st_size > f.truncate)
            real_ftruncate(IN_fd, static_cast<off_t>(f.truncate));
    }
    if (got > 0 && f.rewrite_at >= IN_offset && f.rewrite_at < IN_offset + got && !rewritten.exchange(true)) {
        // Later than the clock's coarsest step, so that the system can tell
        // this change from the file as its status was taken.
        usleep(30000);
        static auto real_pwrite = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
        struct stat st;
        if (fstat(IN_fd, &st) == 0) {
            const std::string bytes(static_cast<std::size_t>(st.st_size), 'r');
            if (real_pwrite(IN_fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
                std::abort();
            const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
            if (f.keep_mtime && futimens(IN_fd, times) != 0)
                std::abort();
        }
    }
    return got;
}

// Notes a read of the watched file IN_fd by this thread.
void note_reader(int IN_fd)
{
    const pid_t tid = gettid();
    std::lock_guard<std::mutex> guard(readers_lock);
    read_by.insert({reader_names[IN_fd], tid});
    for (auto& r : reads_by)
        if (r.first == tid) {
            ++r.second;
            return;
        }
    reads_by.push_back({tid, 1});
}

} // namespace

extern "C" {

ssize_t pread(int IN_fd, void* IN_buf, size_t IN_len, off_t IN_offset)
{
    const bool known = IN_fd >= 0 && IN_fd < 4096;
    const bool watch = known && watched[IN_fd];
    if (watch) {
        const int now = ++in_flight;
        int most = most_in_flight.load();
        while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {
        }
    }
    if (known && reader_watched[IN_fd])
        note_reader(IN_fd);
    if (known && slow_reads[IN_fd] && (!settings().slow_help || opener[IN_fd] != gettid()))
        usleep(static_cast<useconds_t>(settings().slow_read_us));
    const ssize_t got = faulted_pread(IN_fd, IN_buf, IN_len, IN_offset);
    if (watch)
        --in_flight;
    return got;
}

namespace {

// The process that cuts a file, and the descriptor it was cut through, until
// that is closed.
std::atomic<pid_t> cut_pid{0};
std::atomic<int> cut_fd{-1};

// Has another process cut the file open as IN_fd to IN_to bytes by its name,
// and waits for it a while: on a file held against it, it waits in turn.
void cut_by_another_process(int IN_fd, long long IN_to)
{
    const std::string path = path_of(IN_fd);
    if (path.empty())
        return;
    const pid_t child = fork();
    if (child == 0) {
        // Straight to the system: the child of a process with threads may
        // take no lock, and this library's own calls take some.
        // Every descriptor inherited goes too: one of them is the tool's
        // own open file, whose hold the cut waits for.
        for (int fd = 0; fd < 4096; ++fd)
            syscall(SYS_close, fd);
        _exit(syscall(SYS_truncate, path.c_str(), static_cast<off_t>(IN_to)) == 0 ? 0 : 1);
    }
    if (child < 0)
        return;
    for (int waited = 0; waited < 300; waited += 5) {
        if (waitpid(child, nullptr, WNOHANG) == child)
            return;
        usleep(5000);
    }
    cut_fd.store(IN_fd);
    cut_pid.store(child);
}

} // namespace

ssize_t pwrite(int IN_fd, const void* IN_buf, size_t IN_len, off_t IN_offset)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (!is_tracked(IN_fd))
        return real(IN_fd, IN_buf, IN_len, IN_offset);
    const faults& f = settings();
    if (interrupt_once(&interrupted_write))
        return -1;
    ++writes;
    if (writes == f.write_at) {
        errno = f.write_errno;
        return -1;
    }
    if (writes == f.short_write_at && IN_len > 1)
        IN_len /= 2;
    if (writes == f.cut_before_at)
        cut_by_another_process(IN_fd, f.cut_before_to);
    if (IN_fd >= 0 && IN_fd < 4096)
        wrote_to[IN_fd] = true;
    const ssize_t written = real(IN_fd, IN_buf, IN_len, IN_offset);
    if (writes == f.trunc_write_at) {
        static auto real_ftruncate = next<int (*)(int, off_t)>("ftruncate");
        real_ftruncate(IN_fd, static_cast<off_t>(f.trunc_write_to));
    }
    return written;
}

int fstatat(int IN_dir, const char* IN_path, struct stat* IN_st, int IN_flags)
{
    static auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    const faults& f = settings();
    if (!f.stat_name.empty() && std::strcmp(last_name(IN_path), f.stat_name.c_str()) == 0) {
        errno = f.stat_errno;
        return -1;
    }
    if (!f.sameas.empty() && std::strcmp(last_name(IN_path), f.sameas.c_str()) == 0 &&
        real(IN_dir, IN_path, IN_st, IN_flags) == 0)
        return real(AT_FDCWD, ".", IN_st, 0);
    return real(IN_dir, IN_path, IN_st, IN_flags);
}

namespace {

// The times each file showed first, by its identity, for "frozentimes".
std::mutex first_times_lock;
std::vector<struct stat> first_times;

} // namespace

int fstat(int IN_fd, struct stat* IN_st)
{
    static auto real = next<int (*)(int, struct stat*)>("fstat");
    const int got = real(IN_fd, IN_st);
    if (got != 0 || !settings().frozen_times || !is_tracked(IN_fd))
        return got;
    std::lock_guard<std::mutex> guard(first_times_lock);
    for (const struct stat& first : first_times)
        if (first.st_dev == IN_st->st_dev && first.st_ino == IN_st->st_ino) {
            IN_st->st_mtim = first.st_mtim;
            IN_st->st_ctim = first.st_ctim;
            return 0;
        }
    first_times.push_back(*IN_st);
    return 0;
}

int close(int IN_fd)
{
    static auto real = next<int (*)(int)>("close");
    bool was_tracked = is_tracked(IN_fd);
    if (was_tracked)
        tracked[IN_fd] = false;
    if (IN_fd >= 0 && IN_fd < 4096) {
        listing_named[IN_fd] = false;
        if (slow_closes[IN_fd].exchange(false) && wrote_to[IN_fd].exchange(false))
            usleep(static_cast<useconds_t>(settings().slow_close_us));
    }
    int result = real(IN_fd);
    const pid_t cutter = IN_fd == cut_fd.load() ? cut_pid.exchange(0) : 0;
    if (cutter > 0)
        waitpid(cutter, nullptr, 0);
    if (was_tracked && result == 0 && settings().close_errno != 0) {
        errno = settings().close_errno;
        return -1;
    }
    return result;
}

struct dirent* readdir(DIR* IN_dir)
{
    static auto real = next<struct dirent* (*)(DIR*)>("readdir");
    const int fd = dirfd(IN_dir);
    if (settings().slow_listing_us > 0 && fd >= 0 && fd < 4096 && !listing_started[fd].exchange(true))
        usleep(static_cast<useconds_t>(settings().slow_listing_us));
    if (fd >= 0 && fd < 4096 && listing_named[fd] && ++listing_reads[fd] == settings().readdir_at) {
        errno = settings().readdir_errno;
        return nullptr;
    }
    struct dirent* entry = real(IN_dir);
    if (entry != nullptr && settings().unknown_type)
        entry->d_type = DT_UNKNOWN;
    return entry;
}

int pthread_cond_wait(pthread_cond_t* IN_cond, pthread_mutex_t* IN_mutex)
{
    // The version the C++ library binds to; older ones take another layout.
    using wait_fn = int (*)(pthread_cond_t*, pthread_mutex_t*);
    static auto real = [] {
        void* v = dlvsym(RTLD_NEXT, "pthread_cond_wait", "GLIBC_2.3.2");
        return reinterpret_cast<wait_fn>(v != nullptr ? v : dlsym(RTLD_NEXT, "pthread_cond_wait"));
    }();
    if (settings().slow_wait_us > 0)
        usleep(static_cast<useconds_t>(settings().slow_wait_us));
    return real(IN_cond, IN_mutex);
}

} // extern "C"

// An allocation that leaves errno as a failed one would: code that reads
// errno after allocating reads this instead of its own failure's.
void* operator new(std::size_t IN_size)
{
    void* p = std::malloc(IN_size != 0 ? IN_size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    if (errno_after_new.load(std::memory_order_relaxed))
        errno = ENOMEM;
    return p;
}

void operator delete(void* IN_p) noexcept
{
    std::free(IN_p);
}

void operator delete(void* IN_p, std::size_t) noexcept
{
    std::free(IN_p);
}

namespace {

void say(const std::string& IN_line)
{
    if (write(2, IN_line.data(), IN_line.size()) < 0)
        return;
}

__attribute__((constructor)) void note_room_at_start()
{
    char buf[4096];
    if (read_own_status(buf))
        start_room.store(descriptor_room(buf));
}

__attribute__((destructor)) void report_what_was_seen()
{
    const faults& f = settings();
    if (f.one_read_us > 0)
        say(last_read_by_main.load() ? "last read by the main thread\n" : "last read by another thread\n");
    if (!f.inflight_name.empty())
        say("most reads at once: " + std::to_string(most_in_flight.load()) + "\n");
    if (f.peek)
        say("held off at a read: " + std::to_string(held_off.load()) + " of " +
            std::to_string(peeked.load()) + "\n");
    if (!f.readers.empty()) {
        std::lock_guard<std::mutex> guard(readers_lock);
        std::string name;
        long threads = 0, total = 0, most = 0;
        for (auto it = read_by.begin();; ++it) {
            if (it == read_by.end() || it->first != name) {
                if (threads > 0)
                    say(name + " read by " + std::to_string(threads) + " threads\n");
                if (it == read_by.end())
                    break;
                name = it->first;
                threads = 0;
            }
            ++threads;
        }
        for (const auto& r : reads_by) {
            total += r.second;
            most = r.second > most ? r.second : most;
        }
        say("most reads by one thread: " + std::to_string(most) + " of " + std::to_string(total) + "\n");
    }
    if (f.threads)
        say("most threads: " + std::to_string(most_threads.load()) +
            "\nroom at start: " + std::to_string(start_room.load()) +
            "\nleast room with threads: " + std::to_string(least_shared_room.load()) + "\n");
    if (!f.stretch_name.empty()) {
        std::lock_guard<std::mutex> guard(stretch_lock);
        say("stretch: cpu " + std::to_string(stretch_cpu[1] - stretch_cpu[0]) + " us, wall " +
            std::to_string(stretch_wall[1] - stretch_wall[0]) + " us\n");
    }
}

} // namespace
