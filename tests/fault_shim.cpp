// Injects I/O faults into the tool at the system-call boundary, for the files
// it opens for reading and writing (and, when asked, for reading only). Loaded with LD_PRELOAD; the faults
// are read from VLQ_FAULTS, a comma-separated list of:
//   open=ERRNO        every open for reading and writing fails with ERRNO
//   read=N:ERRNO      the N-th read fails with ERRNO
//   shrink=BYTES      reads see the file end after BYTES bytes
//   shrink=N:BYTES    the same, for the N-th such file opened only
//   truncate=BYTES    after the first read the file is cut to BYTES bytes, as
//                     by another program between the tool's read and its writes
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
// Counts run over all such files of one run.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct faults {
    int open_errno = 0;
    long read_at = 0;
    int read_errno = 0;
    long long shrink = -1;
    long shrink_file = 0; // 0: every file
    long long truncate = -1;
    std::string noreopen;
    std::string sameas;
    long write_at = 0;
    int write_errno = 0;
    long short_write_at = 0;
    int close_errno = 0;
    bool eintr = false;
    bool readonly = false;
};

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
        }
        return out;
    }();
    return f;
}

// The descriptors the tool opened for reading and writing, and which of them
// the shrink applies to.
// The tool may run on several threads, each with a table of descriptors of
// its own: what is known of a descriptor is the thread's; counts are atomic.
thread_local bool tracked[4096];
thread_local bool shrunk[4096];
std::atomic<long> files, reads, writes;
std::atomic<int> noreopen_opened;
std::atomic<bool> truncated;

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
    int fd = real(IN_dir, IN_path, IN_flags, mode);
    bool faulted = rw || (f.readonly && (IN_flags & O_ACCMODE) == O_RDONLY && (IN_flags & O_DIRECTORY) == 0);
    if (fd >= 0 && fd < 4096) {
        tracked[fd] = faulted;
        shrunk[fd] = faulted && (f.shrink_file == 0 || ++files == f.shrink_file);
    }
    return fd;
}

ssize_t pread(int IN_fd, void* IN_buf, size_t IN_len, off_t IN_offset)
{
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (!is_tracked(IN_fd))
        return real(IN_fd, IN_buf, IN_len, IN_offset);
    const faults& f = settings();
    if (interrupt_once(&interrupted_read))
        return -1;
    if (++reads == f.read_at) {
        errno = f.read_errno;
        return -1;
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
    return got;
}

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
    return real(IN_fd, IN_buf, IN_len, IN_offset);
}

int fstatat(int IN_dir, const char* IN_path, struct stat* IN_st, int IN_flags)
{
    static auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    const faults& f = settings();
    if (!f.sameas.empty() && std::strcmp(last_name(IN_path), f.sameas.c_str()) == 0 &&
        real(IN_dir, IN_path, IN_st, IN_flags) == 0)
        return real(AT_FDCWD, ".", IN_st, 0);
    return real(IN_dir, IN_path, IN_st, IN_flags);
}

int close(int IN_fd)
{
    static auto real = next<int (*)(int)>("close");
    bool was_tracked = is_tracked(IN_fd);
    if (was_tracked)
        tracked[IN_fd] = false;
    int result = real(IN_fd);
    if (was_tracked && result == 0 && settings().close_errno != 0) {
        errno = settings().close_errno;
        return -1;
    }
    return result;
}

} // extern "C"
