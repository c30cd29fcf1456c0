// The least work any correct tool must do: walk the tree and read every
// candidate file in full, nothing else (no search, no report).
//   vlq_readfloor [-j N] [DIR]   prints the number of files and of bytes read
// One thread walks depth first, reading as it goes, through one reused
// buffer. With -j N, N threads share the work in any order: each takes a
// directory, lists it, hands on its subdirectories and reads its candidates;
// it is the floor of a tool given N threads.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t k_chunk = std::size_t{1} << 20;

struct totals {
    unsigned long long files = 0, bytes = 0;
};

bool candidate(const char* IN_name)
{
    std::size_t len = std::strlen(IN_name);
    return len > 4 &&
           (std::memcmp(IN_name + len - 3, "afp", 3) == 0 || std::memcmp(IN_name + len - 3, "afi", 3) == 0);
}

void read_file(int IN_dir, const char* IN_name, unsigned char* IN_buf, totals* IN_t)
{
    int fd = openat(IN_dir, IN_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        ++IN_t->files;
        for (off_t at = 0; at < st.st_size;) {
            ssize_t n = pread(fd, IN_buf, k_chunk, at);
            if (n <= 0)
                break;
            IN_t->bytes += static_cast<unsigned long long>(n);
            at += n;
        }
    }
    close(fd);
}

// Lists the directory IN_fd (taking it over), reading its candidates; hands
// each subdirectory, opened, to IN_sub.
template <typename F> void list_dir(int IN_fd, unsigned char* IN_buf, totals* IN_t, F IN_sub)
{
    DIR* dir = fdopendir(IN_fd);
    if (dir == nullptr) {
        close(IN_fd);
        return;
    }
    while (const dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (e->d_type == DT_DIR) {
            int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub >= 0)
                IN_sub(sub);
        } else if (candidate(e->d_name)) {
            read_file(dirfd(dir), e->d_name, IN_buf, IN_t);
        }
    }
    closedir(dir);
}

void walk(int IN_fd, unsigned char* IN_buf, totals* IN_t)
{
    list_dir(IN_fd, IN_buf, IN_t, [&](int sub) { walk(sub, IN_buf, IN_t); });
}

// Directories waiting to be listed, shared by the threads.
struct shared_work {
    std::mutex lock;
    std::condition_variable more;
    std::vector<int> dirs;
    int busy = 0; // threads listing a directory now
    totals sum;
};

void worker(shared_work* IN_w)
{
    std::unique_ptr<unsigned char[]> buf(new unsigned char[k_chunk]);
    totals mine;
    std::vector<int> found;
    std::unique_lock<std::mutex> guard(IN_w->lock);
    for (;;) {
        while (IN_w->dirs.empty() && IN_w->busy > 0)
            IN_w->more.wait(guard);
        if (IN_w->dirs.empty())
            break;
        int fd = IN_w->dirs.back();
        IN_w->dirs.pop_back();
        ++IN_w->busy;
        guard.unlock();
        found.clear();
        list_dir(fd, buf.get(), &mine, [&](int sub) { found.push_back(sub); });
        guard.lock();
        --IN_w->busy;
        IN_w->dirs.insert(IN_w->dirs.end(), found.begin(), found.end());
        IN_w->more.notify_all();
    }
    IN_w->sum.files += mine.files;
    IN_w->sum.bytes += mine.bytes;
}

} // namespace

int main(int argc, char** argv)
{
    int threads = 0, arg = 1;
    if (argc > 2 && std::strcmp(argv[1], "-j") == 0) {
        threads = std::atoi(argv[2]);
        arg = 3;
    }
    int fd = open(arg < argc ? argv[arg] : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open");
        return 1;
    }
    totals t;
    if (threads <= 0) {
        std::unique_ptr<unsigned char[]> buf(new unsigned char[k_chunk]);
        walk(fd, buf.get(), &t);
    } else {
        shared_work w;
        w.dirs.push_back(fd);
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back(worker, &w);
        for (std::thread& th : pool)
            th.join();
        t = w.sum;
    }
    std::printf("%llu files, %llu bytes\n", t.files, t.bytes);
    return 0;
}
