// A model of slow storage for the benchmarks: a FUSE filesystem that passes
// every call through to a folder on fast storage, each at the cost a medium
// would make it pay. Reads and writes go around the page cache (direct I/O),
// so that every one of them reaches the model.
//   vlq_slowfs MODEL BACKING MOUNTPOINT     (runs until unmounted)
// Models, each a number of requests served at once, a cost per data request,
// a cost more when a request does not go on where the one before ended, a
// cost per metadata request and a bandwidth:
//   stick     1 at once, 300 us, +200 us, 100 us, 30 MB/s (a USB stick, an SD or CF card)
//   parallel  8 at once, 1 ms, no jump cost, 1 ms, 100 MB/s (a network share, a queued SSD behind USB)
//   disk      1 at once, 100 us, +3 ms, 200 us, 120 MB/s (an old spinning disk: jumps cost most)
//   custom:AT:DATA:JUMP:META:MBPS[:MOVES[:FAR]]  any other, the same five
//             numbers (us, MB/s); with MOVES 1, a metadata request moves the
//             medium away too (an inode table elsewhere on a disk), so that
//             the data request after it is a jump; with FAR 1, a jump costs
//             more the further it goes, as an arm does: files lie in the order
//             of their numbers, 1 MiB apart, and a jump across all of them
//             costs JUMP, one to the next file a tenth of it
#define FUSE_USE_VERSION 31

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

struct model {
    const char* name;
    int at_once;
    long data_us, jump_us, meta_us;
    double bytes_per_us;
    int meta_moves = 0;
    int far = 0;
};

const model k_models[] = {
    {"stick", 1, 300, 200, 100, 30.0},
    {"parallel", 8, 1000, 0, 1000, 100.0},
    {"disk", 1, 100, 3000, 200, 120.0},
};

const model* g_model;
model g_custom{"custom", 1, 0, 0, 0, 1.0, 0, 0};
std::string g_backing;

// The medium's queue: at most at_once requests served at a time, the rest wait.
std::mutex g_lock;
std::condition_variable g_free;
int g_busy = 0;
// Where the last data request ended, to tell a jump from a continuation.
std::string g_last_file;
off_t g_last_end = -1;
// With `far`: where the medium stands, and the span of the files on it.
double g_at = 0;
double g_lowest = -1, g_highest = 0;

// Where IN_path's byte IN_offset lies on the medium: its number, 1 MiB a file.
double place(const char* IN_path, off_t IN_offset)
{
    struct stat st;
    std::string b = g_backing + IN_path;
    if (lstat(b.c_str(), &st) != 0)
        return g_at;
    const double at = static_cast<double>(st.st_ino) * 1048576.0 + static_cast<double>(IN_offset);
    if (g_lowest < 0 || at < g_lowest)
        g_lowest = at;
    if (at > g_highest)
        g_highest = at;
    return at;
}

// What the medium served, told when it is unmounted (VLQ_SLOWFS_COUNT set).
long g_data_requests = 0, g_meta_requests = 0, g_jumps = 0;
double g_cost_us = 0;

// Serves one request of the kind given: waits for room on the medium, then
// spends what the request costs.
void serve(bool IN_data, const char* IN_path, off_t IN_offset, std::size_t IN_len)
{
    std::unique_lock<std::mutex> guard(g_lock);
    ++(IN_data ? g_data_requests : g_meta_requests);
    while (g_busy >= g_model->at_once)
        g_free.wait(guard);
    ++g_busy;
    long cost =
        IN_data ? g_model->data_us + static_cast<long>(static_cast<double>(IN_len) / g_model->bytes_per_us)
                : g_model->meta_us;
    if (IN_data) {
        const bool jump = !(g_last_file == IN_path && g_last_end == IN_offset);
        if (jump)
            ++g_jumps;
        if (g_model->jump_us > 0 && jump) {
            if (g_model->far != 0) {
                // An arm's travel: the square root of how far, a tenth of the
                // cost at least.
                const double to = place(IN_path, IN_offset);
                const double span = g_highest > g_lowest ? g_highest - g_lowest : 1.0;
                const double share = std::sqrt(std::min(1.0, std::fabs(to - g_at) / span));
                cost += static_cast<long>(static_cast<double>(g_model->jump_us) * (0.1 + 0.9 * share));
                g_at = to + static_cast<double>(IN_len);
            } else {
                cost += g_model->jump_us;
            }
        } else if (g_model->far != 0) {
            g_at += static_cast<double>(IN_len);
        }
        g_last_file = IN_path;
        g_last_end = IN_offset + static_cast<off_t>(IN_len);
    } else if (g_model->meta_moves != 0) {
        // The table of names and attributes lies before the files.
        g_last_file.clear();
        g_last_end = -1;
        g_at = g_lowest > 0 ? g_lowest : 0;
    }
    g_cost_us += static_cast<double>(cost);
    guard.unlock();
    // Sleeping alone overshoots by tens of microseconds on a busy machine:
    // the last part of the cost is waited out on the clock.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(cost);
    if (cost > 100)
        std::this_thread::sleep_for(std::chrono::microseconds(cost - 100));
    while (std::chrono::steady_clock::now() < until) {
    }
    guard.lock();
    --g_busy;
    g_free.notify_one();
}

std::string backing(const char* IN_path)
{
    return g_backing + IN_path;
}

int fail()
{
    return -errno;
}

void* on_init(fuse_conn_info*, fuse_config* IN_cfg)
{
    // Every read and write reaches the model, and so does every lookup of a
    // name or of attributes: a medium that costs for each of them.
    IN_cfg->direct_io = 1;
    IN_cfg->kernel_cache = 0;
    IN_cfg->entry_timeout = 0;
    IN_cfg->attr_timeout = 0;
    IN_cfg->use_ino = 1;
    return nullptr;
}

int on_getattr(const char* IN_path, struct stat* IN_st, fuse_file_info*)
{
    serve(false, IN_path, 0, 0);
    return lstat(backing(IN_path).c_str(), IN_st) == 0 ? 0 : fail();
}

int on_readlink(const char* IN_path, char* IN_buf, size_t IN_size)
{
    serve(false, IN_path, 0, 0);
    ssize_t n = readlink(backing(IN_path).c_str(), IN_buf, IN_size - 1);
    if (n < 0)
        return fail();
    IN_buf[n] = '\0';
    return 0;
}

int on_readdir(const char* IN_path, void* IN_buf, fuse_fill_dir_t IN_fill, off_t, fuse_file_info*,
               fuse_readdir_flags)
{
    serve(false, IN_path, 0, 0);
    DIR* d = opendir(backing(IN_path).c_str());
    if (d == nullptr)
        return fail();
    while (dirent* e = readdir(d)) {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (IN_fill(IN_buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    closedir(d);
    return 0;
}

int on_open(const char* IN_path, fuse_file_info* IN_fi)
{
    serve(false, IN_path, 0, 0);
    int fd = open(backing(IN_path).c_str(), IN_fi->flags & ~O_CREAT);
    if (fd < 0)
        return fail();
    IN_fi->fh = static_cast<uint64_t>(fd);
    IN_fi->direct_io = 1;
    return 0;
}

int on_read(const char* IN_path, char* IN_buf, size_t IN_size, off_t IN_offset, fuse_file_info* IN_fi)
{
    serve(true, IN_path, IN_offset, IN_size);
    ssize_t n = pread(static_cast<int>(IN_fi->fh), IN_buf, IN_size, IN_offset);
    return n < 0 ? fail() : static_cast<int>(n);
}

int on_write(const char* IN_path, const char* IN_buf, size_t IN_size, off_t IN_offset, fuse_file_info* IN_fi)
{
    serve(true, IN_path, IN_offset, IN_size);
    ssize_t n = pwrite(static_cast<int>(IN_fi->fh), IN_buf, IN_size, IN_offset);
    return n < 0 ? fail() : static_cast<int>(n);
}

int on_release(const char*, fuse_file_info* IN_fi)
{
    close(static_cast<int>(IN_fi->fh));
    return 0;
}

void on_destroy(void*)
{
    if (std::getenv("VLQ_SLOWFS_COUNT") != nullptr)
        std::fprintf(stderr,
                     "vlq_slowfs: %ld data requests (%ld jumps), %ld metadata requests, %.2f s in all\n",
                     g_data_requests, g_jumps, g_meta_requests, g_cost_us / 1e6);
}

int on_statfs(const char* IN_path, struct statvfs* IN_st)
{
    return statvfs(backing(IN_path).c_str(), IN_st) == 0 ? 0 : fail();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4)
        for (const model& m : k_models)
            if (std::strcmp(m.name, argv[1]) == 0)
                g_model = &m;
    double mbps = 0;
    if (argc == 4 &&
        std::sscanf(argv[1], "custom:%d:%ld:%ld:%ld:%lf:%d:%d", &g_custom.at_once, &g_custom.data_us,
                    &g_custom.jump_us, &g_custom.meta_us, &mbps, &g_custom.meta_moves, &g_custom.far) >= 5 &&
        g_custom.at_once > 0 && mbps > 0) {
        g_custom.bytes_per_us = mbps;
        g_model = &g_custom;
    }
    if (g_model == nullptr) {
        std::fprintf(
            stderr,
            "usage: vlq_slowfs stick|parallel|disk|custom:AT:DATA:JUMP:META:MBPS BACKING MOUNTPOINT\n");
        return 2;
    }
    char real[4096];
    if (realpath(argv[2], real) == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    g_backing = real;
    fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.init = on_init;
    ops.getattr = on_getattr;
    ops.readlink = on_readlink;
    ops.readdir = on_readdir;
    ops.open = on_open;
    ops.read = on_read;
    ops.write = on_write;
    ops.release = on_release;
    ops.statfs = on_statfs;
    ops.destroy = on_destroy;
    // Foreground, and every user may use it. A medium that serves one request
    // at a time gets one thread, so that nothing of a request overlaps the
    // next; one that serves more gets as many as the kernel sends, the model
    // itself holding back those beyond what it serves at once.
    char* fuse_argv[] = {argv[0],
                         const_cast<char*>("-f"),
                         const_cast<char*>("-o"),
                         const_cast<char*>("allow_other,default_permissions,fsname=vlq-slowfs"),
                         const_cast<char*>("-s"),
                         argv[3],
                         nullptr};
    if (g_model->at_once > 1) {
        fuse_argv[4] = argv[3];
        fuse_argv[5] = nullptr;
        return fuse_main(5, fuse_argv, &ops, nullptr);
    }
    return fuse_main(6, fuse_argv, &ops, nullptr);
}
