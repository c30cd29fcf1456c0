// POSIX directory listings and file access. Entries are opened relative to the
// descriptor of their directory, so paths of any length work and the kernel
// resolves only one component per call.
//
// Linux has calls of its own that make the walk cheaper (O_PATH, the process's
// affinity, a wait on a word) or safer (a write lease); everywhere else,
// and on Linux with VLQ_PORTABLE_POSIX (so that the code macOS and the BSDs
// run is tested here), only what POSIX gives is used.
#include "platform.h"

#include "text_chars.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__) && !defined(VLQ_PORTABLE_POSIX)
#define VLQ_LINUX_CALLS 1
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if !defined(VLQ_LINUX_CALLS)
// A base is then opened for reading, which needs read access.
#undef O_PATH
#define O_PATH 0
#endif

struct dir_listing_state {
    int fd = -1;           // the directory itself, kept even when unreadable
    DIR* stream = nullptr; // owns fd once set
    bool read_failed = false;
};

void dir_close(dir_listing* IN_listing)
{
    dir_listing_state* state = IN_listing->state;
    if (state == nullptr)
        return;
    if (state->stream != nullptr)
        closedir(state->stream);
    else if (state->fd >= 0)
        ::close(state->fd);
    delete state;
    IN_listing->state = nullptr;
}

dir_listing::~dir_listing()
{
    dir_close(this);
}

static int base_fd(const dir_listing* IN_parent)
{
    if (IN_parent == nullptr || IN_parent->state == nullptr)
        return AT_FDCWD;
    return IN_parent->state->fd;
}

static void fill_identity(const struct stat& IN_st, file_identity* IN_id)
{
    IN_id->dev = static_cast<std::uint64_t>(IN_st.st_dev);
    IN_id->ino = static_cast<std::uint64_t>(IN_st.st_ino);
}

int dir_probe(const dir_listing* IN_parent, const char* IN_name, entry_type IN_known, entry_info* IN_info)
{
    struct stat st;
    *IN_info = entry_info{};
    if (IN_known == entry_type::link) {
        IN_info->is_link = 1;
    } else if (IN_known == entry_type::unknown) {
        if (fstatat(base_fd(IN_parent), IN_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : -2;
        IN_info->is_link = S_ISLNK(st.st_mode) ? 1 : 0;
    }
    if ((IN_known != entry_type::unknown || IN_info->is_link == 1) &&
        fstatat(base_fd(IN_parent), IN_name, &st, 0) != 0)
        return IN_known == entry_type::directory ? -1 : 0;
    if (!S_ISDIR(st.st_mode))
        return 0;
    IN_info->is_directory = 1;
    fill_identity(st, &IN_info->id);
#ifdef __APPLE__
    const struct timespec& modified = st.st_mtimespec;
    const struct timespec& changed = st.st_ctimespec;
#else
    const struct timespec& modified = st.st_mtim;
    const struct timespec& changed = st.st_ctim;
#endif
    IN_info->stamp[0] = static_cast<std::uint64_t>(modified.tv_sec) * 1000000000u +
                        static_cast<std::uint64_t>(modified.tv_nsec);
    IN_info->stamp[1] = static_cast<std::uint64_t>(changed.tv_sec) * 1000000000u +
                        static_cast<std::uint64_t>(changed.tv_nsec);
    return 1;
}

// What the failure IN_errno of an opening means to the walk.
static dir_open_result open_failure(int IN_errno)
{
    if (IN_errno == EMFILE || IN_errno == ENFILE)
        return dir_open_result::out_of_descriptors;
    if (IN_errno == EACCES)
        return dir_open_result::unreadable;
    return dir_open_result::failed;
}

// Opens the directory IN_name relative to IN_at into IN_out, with IN_flags.
static dir_open_result open_dir_fd(int IN_at, const char* IN_name, int IN_flags, dir_listing* IN_out)
{
    dir_close(IN_out);
    int fd;
    do
        fd = openat(IN_at, IN_name, IN_flags | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // Taken before the allocation below, which may leave errno changed.
    const int failure = fd < 0 ? errno : 0;
    IN_out->state = new dir_listing_state;
    if (fd < 0)
        return open_failure(failure);
    IN_out->state->fd = fd;
    return dir_open_result::opened;
}

dir_open_result dir_open(const dir_listing* IN_parent, const char* IN_name, dir_listing* IN_out)
{
    dir_open_result result = open_dir_fd(base_fd(IN_parent), IN_name, O_RDONLY, IN_out);
    if (result != dir_open_result::opened)
        return result;
    IN_out->state->stream = fdopendir(IN_out->state->fd);
    if (IN_out->state->stream == nullptr) {
        result = open_failure(errno);
        dir_close(IN_out);
        IN_out->state = new dir_listing_state;
        return result == dir_open_result::unreadable ? dir_open_result::failed : result;
    }
    return dir_open_result::opened;
}

dir_open_result dir_open_parent(const dir_listing& IN_child, dir_listing* IN_out)
{
    if (IN_child.state == nullptr || IN_child.state->fd < 0)
        return dir_open_result::failed;
    return open_dir_fd(IN_child.state->fd, "..", O_PATH == 0 ? O_RDONLY : O_PATH, IN_out);
}

dir_open_result dir_open_base(const dir_listing* IN_parent, const char* IN_name, dir_listing* IN_out)
{
    return open_dir_fd(base_fd(IN_parent), IN_name, O_PATH == 0 ? O_RDONLY : O_PATH, IN_out);
}

int dir_identity(const dir_listing& IN_listing, file_identity* IN_id)
{
    struct stat st;
    if (IN_listing.state == nullptr || IN_listing.state->fd < 0 || fstat(IN_listing.state->fd, &st) != 0)
        return -1;
    fill_identity(st, IN_id);
    return 0;
}

const char* dir_next(dir_listing* IN_listing, entry_type* IN_type)
{
    DIR* stream = IN_listing->state != nullptr ? IN_listing->state->stream : nullptr;
    if (stream == nullptr)
        return nullptr;
    // The end of a listing and a failure to read it both give null; only a
    // failure sets errno.
    errno = 0;
    const struct dirent* entry = readdir(stream);
    if (entry == nullptr) {
        IN_listing->state->read_failed = errno != 0;
        return nullptr;
    }
    switch (entry->d_type) {
    case DT_DIR:
        *IN_type = entry_type::directory;
        break;
    case DT_LNK:
        *IN_type = entry_type::link;
        break;
    case DT_UNKNOWN:
        *IN_type = entry_type::unknown;
        break;
    default:
        *IN_type = entry_type::not_directory;
        break;
    }
    return entry->d_name;
}

int dir_read_failed(const dir_listing& IN_listing)
{
    return IN_listing.state != nullptr && IN_listing.state->read_failed ? 1 : 0;
}

long descriptors_free()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 64;
    // Beyond this many, further descriptors would gain the walk nothing.
    const long enough = 1 << 16;
    long max = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(enough)
                   ? enough
                   : static_cast<long>(limit.rlim_cur);
    long used = 0;
    // Counting the entries of the process's descriptor folder costs a few calls;
    // asking of every possible descriptor would cost one per descriptor.
#if defined(VLQ_LINUX_CALLS)
    DIR* open_now = opendir("/proc/self/fd");
#else
    DIR* open_now = opendir("/dev/fd");
#endif
    if (open_now != nullptr) {
        while (const struct dirent* entry = readdir(open_now))
            if (entry->d_name[0] != '.')
                ++used;
        closedir(open_now);
        --used; // the folder's own descriptor
    } else {
        for (int fd = 0; fd < max && fd < 4096; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                ++used;
    }
    return max - used;
}

void descriptors_make_room(long IN_more)
{
    // Any descriptor open now can be copied to the number that needs the
    // room; the standard ones are kept open by the command.
    for (int fd = 0; fd < 3; ++fd) {
        const int lowest = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (lowest < 0)
            continue;
        long want = lowest + IN_more;
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            want >= static_cast<long>(limit.rlim_cur))
            want = static_cast<long>(limit.rlim_cur) - 1;
        if (want > lowest && want <= INT_MAX) {
            const int highest = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(want));
            if (highest >= 0)
                ::close(highest);
        }
        ::close(lowest);
        return;
    }
}

int usable_cpus()
{
#if defined(VLQ_LINUX_CALLS)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int others_schedule(double* IN_running, double* IN_queued)
{
#if defined(VLQ_LINUX_CALLS)
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    double running = 0, queued = 0;
    int counted = 0;
    std::string path;
    while (const struct dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.' || self == entry->d_name)
            continue;
        path = "/proc/self/task/";
        path += entry->d_name;
        path += "/schedstat";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[128];
        const ssize_t n = read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        unsigned long long run_ns = 0, queue_ns = 0;
        if (std::sscanf(buf, "%llu %llu", &run_ns, &queue_ns) == 2) {
            running += static_cast<double>(run_ns) / 1e9;
            queued += static_cast<double>(queue_ns) / 1e9;
            ++counted;
        }
    }
    closedir(tasks);
    *IN_running = running;
    *IN_queued = queued;
    return counted;
#else
    (void)IN_running;
    (void)IN_queued;
    return -1;
#endif
}

int storage_read_bytes(long long* IN_bytes)
{
#if defined(VLQ_LINUX_CALLS)
    const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const char* at = std::strstr(buf, "\nread_bytes: ");
    if (at == nullptr)
        return -1;
    *IN_bytes = std::atoll(at + 13);
    return 0;
#else
    (void)IN_bytes;
    return -1;
#endif
}

#if defined(VLQ_LINUX_CALLS)
// 0: closed; 1: open; 2: closed, its thread asleep or about to be.
struct thread_gate {
    std::atomic<int> state{0};
};

namespace {

long futex(std::atomic<int>* IN_word, int IN_op, int IN_value)
{
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "the system waits on a plain int");
    return syscall(SYS_futex, reinterpret_cast<int*>(IN_word), IN_op, IN_value, nullptr, nullptr, 0);
}

} // namespace

void gate_wait(thread_gate* IN_gate)
{
    for (;;) {
        int was = 1;
        if (IN_gate->state.compare_exchange_strong(was, 0))
            return;
        // Asleep only while the word still says so: an opening in between
        // makes the wait return at once.
        if (was == 2 || IN_gate->state.compare_exchange_strong(was, 2))
            futex(&IN_gate->state, FUTEX_WAIT_PRIVATE, 2);
    }
}

void gate_open(thread_gate* IN_gate)
{
    if (IN_gate->state.exchange(1) == 2)
        futex(&IN_gate->state, FUTEX_WAKE_PRIVATE, 1);
}
#else
struct thread_gate {
    std::mutex lock;
    std::condition_variable cond;
    bool open = false;
};

void gate_wait(thread_gate* IN_gate)
{
    std::unique_lock<std::mutex> held(IN_gate->lock);
    IN_gate->cond.wait(held, [IN_gate] { return IN_gate->open; });
    IN_gate->open = false;
}

void gate_open(thread_gate* IN_gate)
{
    {
        std::lock_guard<std::mutex> held(IN_gate->lock);
        IN_gate->open = true;
    }
    IN_gate->cond.notify_one();
}
#endif

thread_gate* gate_make()
{
    return new (std::nothrow) thread_gate;
}

void gate_free(thread_gate* IN_gate)
{
    delete IN_gate;
}

int open_file::close()
{
    if (!open)
        return 0;
    open = false;
    // A close interrupted on Linux has still released the descriptor; retrying
    // could close one that another open has reused meanwhile.
    return ::close(fd) == 0 || errno == EINTR ? 0 : -1;
}

// Opens a candidate with IN_access. O_NONBLOCK: opening a pipe or a line
// device named like a candidate must not wait for a peer; it has no effect on
// regular files.
static int open_candidate(const dir_listing* IN_parent, const char* IN_name, int IN_access, open_file* IN_out)
{
    int fd;
    do
        fd = openat(base_fd(IN_parent), IN_name, IN_access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // Held by a lease, another worker's on a file it is writing under
    // another name (or another program's): free again once it is closed.
    if (fd < 0 && errno == EWOULDBLOCK)
        return -2;
    if (fd < 0)
        return -1;
    IN_out->fd = fd;
    IN_out->open = true;
    return 0;
}

int file_open_rw(const dir_listing* IN_parent, const char* IN_name, open_file* IN_out)
{
    return open_candidate(IN_parent, IN_name, O_RDWR, IN_out);
}

int file_open_read(const dir_listing* IN_parent, const char* IN_name, open_file* IN_out)
{
    return open_candidate(IN_parent, IN_name, O_RDONLY, IN_out);
}

int file_stat(const open_file& IN_file, file_status* IN_status)
{
    struct stat st;
    if (fstat(IN_file.fd, &st) != 0)
        return -1;
    IN_status->size = static_cast<long long>(st.st_size);
    fill_identity(st, &IN_status->id);
    IN_status->links = static_cast<long>(st.st_nlink);
#ifdef __APPLE__
    const struct timespec &modified = st.st_mtimespec, &changed = st.st_ctimespec;
#else
    const struct timespec &modified = st.st_mtim, &changed = st.st_ctim;
#endif
    IN_status->modified = static_cast<long long>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
    IN_status->changed = static_cast<long long>(changed.tv_sec) * 1000000000 + changed.tv_nsec;
    return 0;
}

int file_size_now(const open_file& IN_file, long long* IN_size)
{
    // Reads and writes give their own offsets: where this leaves the file's
    // own offset matters to none of them.
    const off_t end = lseek(IN_file.fd, 0, SEEK_END);
    if (end < 0)
        return -1;
    *IN_size = static_cast<long long>(end);
    return 0;
}

#if defined(VLQ_LINUX_CALLS)
// A write lease: only a file open nowhere else can have one, and while it is
// held another open of the file, or a cut by its name, waits until the holder
// lets go (at the latest the system's lease break time later). The system
// tells the holder with a signal whose default would end the process; the
// tool lets go within moments anyway, and does not listen.
int file_hold(const open_file& IN_file)
{
    static std::once_flag deaf;
    std::call_once(deaf, [] { std::signal(SIGIO, SIG_IGN); });
    return fcntl(IN_file.fd, F_SETLEASE, F_WRLCK) == 0 ? 1 : 0;
}

void file_let_go(const open_file& IN_file)
{
    fcntl(IN_file.fd, F_SETLEASE, F_UNLCK);
}
#else
int file_hold(const open_file&)
{
    return 0;
}

void file_let_go(const open_file&)
{
}
#endif

long long file_read_at(const open_file& IN_file, unsigned char* IN_buf, std::size_t IN_len,
                       long long IN_offset)
{
    std::size_t done = 0;
    while (done < IN_len) {
        ssize_t n = pread(IN_file.fd, IN_buf + done, IN_len - done,
                          static_cast<off_t>(IN_offset + static_cast<long long>(done)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

int file_write_at(const open_file& IN_file, const unsigned char* IN_buf, std::size_t IN_len,
                  long long IN_offset)
{
    std::size_t done = 0;
    while (done < IN_len) {
        ssize_t n = pwrite(IN_file.fd, IN_buf + done, IN_len - done,
                           static_cast<off_t>(IN_offset + static_cast<long long>(done)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // A write that stores nothing would loop for ever; take it as a failure.
        if (n == 0)
            return -1;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void memory_setup()
{
#if defined(__GLIBC__)
    // Memory freed stays for the next use, up to 64 MiB, large blocks too,
    // and a heap that grows takes 16 MiB more at once.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
#endif
}

int output_setup()
{
    // A standard stream left closed by the caller would be handed out again by
    // the next open: the report would then be written into a user's file.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            _exit(1);
    // A reader that closed the pipe must cost the report, not the files not yet done.
    std::signal(SIGPIPE, SIG_IGN);
    return isatty(1) ? 1 : 0;
}

void output_write(const char* IN_text, std::size_t IN_len)
{
    std::fwrite(IN_text, 1, IN_len, stdout);
}

// A terminal window here belongs to the shell that started the tool, and
// stays open after it.
void keep_own_console_open()
{
}

int dir_absolute(const char* IN_dir, std::string* IN_out)
{
    // A current directory removed while it was the current one has no
    // absolute form.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(IN_dir, ec);
    if (ec)
        return -1;
    *IN_out = absolute.lexically_normal().u8string();
    return 0;
}

// Names are bytes here, in whatever encoding the user's locale gives them.
void command_arguments(int argc, char** argv, std::vector<std::string>* IN_out)
{
    IN_out->assign(argv, argv + argc);
}

int name_to_field(const char* IN_name, std::string* IN_out)
{
    IN_out->assign(IN_name);
    return 0;
}

void field_to_name(const char* IN_bytes, std::string* IN_out)
{
    IN_out->assign(IN_bytes);
}

// UTF-8, what terminals and file names mostly hold here: a name typed back in
// such a terminal is stored as the same bytes.
int name_char(const unsigned char* IN_bytes, std::size_t IN_len, std::string* IN_out)
{
    std::uint32_t value;
    const int len = utf8_char(IN_bytes, IN_len, &value);
    if (len < 0)
        return -1;
    if (char_shows_alone(value) == 0)
        return -len;
    IN_out->append(reinterpret_cast<const char*>(IN_bytes), static_cast<std::size_t>(len));
    return len;
}
