// The least work any correct tool must do: walk the tree and read every
// candidate file in full, nothing else (no search, no report).
//   vlq_readfloor [-j N [-L]] [-w] [-s] [-r NAME] [DIR]   prints the number of files and of bytes read
// One thread walks depth first, reading as it goes, through one reused
// buffer. With -j N, N threads share the work in any order: each takes a
// directory, lists it, hands on its subdirectories and reads its candidates,
// and a file over 8 MiB is read in ranges of 4 MiB that any thread takes; it
// is the floor of a tool given N threads.
//   -w  opens each candidate for reading and writing, as the tool must
//   -s  runs the tool's search for bank name fields over what is read (a name
//       no file holds): with -w, the least that the tool's own rules cost, so
//       that what the tool takes beyond it is its walk, queue and report
//   -r NAME  the least a rename of NAME does: opens for writing, searches for
//       NAME and writes every field found back in place, one 16-byte write
//       each, with the bytes it holds, so that the tree stays as it was for
//       the next round; the medium sees the writes a rename makes, not the
//       look at the file's size the tool takes before each
//   -L  with -j N, the walk's shape: one more thread lists every directory,
//       depth first, and hands its candidates on in batches of at most 32
//       names, in listing order, to the N threads, which open them relative to
//       the directory and read them (large files read whole, not in ranges):
//       what the tool's processor time is beyond this floor's is its own work
//       per candidate, not the shape of its walk (its wall time is no floor:
//       its readers wait whenever the one thread that lists is off its core)
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "record_scan.h"

namespace {

constexpr std::size_t k_chunk = std::size_t{1} << 20;

// One thread's buffer, its reads landing on a boundary of 64 bytes as the
// tool's do: a copy into memory a few bytes past a page boundary is slower,
// and where the heap puts a buffer is left to chance.
struct read_buffer {
    std::unique_ptr<unsigned char[]> own{new unsigned char[k_chunk + 63]};
    unsigned char* at()
    {
        const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(own.get());
        return own.get() + (64 - p % 64) % 64;
    }
};

struct totals {
    unsigned long long files = 0, bytes = 0, fields = 0;
};

int open_mode = O_RDONLY;
bool search = false;
bool rewrite = false;
char searched_name[17]; // in stored order

// The tool's search over the IN_n bytes just read from offset IN_at of the
// open file IN_fd, and with -r the writes of what it found; a record across
// two reads is missed, as none lies across a read in a file of less than a
// chunk.
void search_read(int IN_fd, const unsigned char* IN_buf, std::size_t IN_n, off_t IN_at, totals* IN_t)
{
    thread_local std::vector<std::size_t> fields;
    fields.clear();
    if (IN_n >= 32)
        find_fields(IN_buf, IN_n, 16, 0, reinterpret_cast<const unsigned char*>(searched_name), &fields);
    if (!rewrite) {
        IN_t->fields += fields.size();
        return;
    }
    for (std::size_t f : fields)
        if (pwrite(IN_fd, IN_buf + f, 16, IN_at + static_cast<off_t>(f)) == 16)
            ++IN_t->fields;
}

bool candidate(const char* IN_name)
{
    std::size_t len = std::strlen(IN_name);
    return len > 4 &&
           (std::memcmp(IN_name + len - 3, "afp", 3) == 0 || std::memcmp(IN_name + len - 3, "afi", 3) == 0);
}

constexpr off_t k_range = off_t{4} << 20;

// Reads [IN_from, IN_to) of the open file IN_fd.
void read_range(int IN_fd, off_t IN_from, off_t IN_to, unsigned char* IN_buf, totals* IN_t)
{
    for (off_t at = IN_from; at < IN_to;) {
        const off_t want =
            IN_to - at < static_cast<off_t>(k_chunk) ? IN_to - at : static_cast<off_t>(k_chunk);
        ssize_t n = pread(IN_fd, IN_buf, static_cast<std::size_t>(want), at);
        if (n <= 0)
            break;
        IN_t->bytes += static_cast<unsigned long long>(n);
        if (search)
            search_read(IN_fd, IN_buf, static_cast<std::size_t>(n), at, IN_t);
        at += n;
    }
}

// Goes through the entries of the open directory IN_dir: hands each
// subdirectory, opened, to IN_sub and each candidate's name to IN_candidate.
template <typename F, typename C> void each_entry(DIR* IN_dir, F IN_sub, C IN_candidate)
{
    while (const dirent* e = readdir(IN_dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (e->d_type == DT_DIR) {
            int sub = openat(dirfd(IN_dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub >= 0)
                IN_sub(sub);
        } else if (candidate(e->d_name)) {
            IN_candidate(e->d_name);
        }
    }
}

// Lists the directory IN_fd (taking it over), reading its candidates; hands
// each subdirectory, opened, to IN_sub.
// A file over 8 MiB goes to IN_large (open, with its size) when that is given.
template <typename F, typename G>
void list_dir(int IN_fd, unsigned char* IN_buf, totals* IN_t, F IN_sub, G IN_large)
{
    DIR* dir = fdopendir(IN_fd);
    if (dir == nullptr) {
        close(IN_fd);
        return;
    }
    each_entry(dir, IN_sub, [&](const char* IN_name) {
        int fd = openat(dirfd(dir), IN_name, open_mode | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            close(fd);
            return;
        }
        ++IN_t->files;
        if (st.st_size > 2 * k_range && IN_large(fd, st.st_size))
            return;
        read_range(fd, 0, st.st_size, IN_buf, IN_t);
        close(fd);
    });
    closedir(dir);
}

void walk(int IN_fd, unsigned char* IN_buf, totals* IN_t)
{
    list_dir(
        IN_fd, IN_buf, IN_t, [&](int sub) { walk(sub, IN_buf, IN_t); }, [](int, off_t) { return false; });
}

// A large file shared out in ranges; closed by the last thread done with it.
struct shared_file {
    int fd;
    off_t size;
    int left; // ranges not done yet, under the work's lock
};

// What waits to be done, shared by the threads: directories to list, and
// ranges of large files.
struct shared_work {
    std::mutex lock;
    std::condition_variable more;
    std::vector<int> dirs;
    std::vector<std::pair<shared_file*, off_t>> ranges;
    int busy = 0; // threads at work now
    totals sum;
};

void worker(shared_work* IN_w)
{
    read_buffer buf;
    totals mine;
    std::vector<int> found;
    std::vector<shared_file*> large;
    std::unique_lock<std::mutex> guard(IN_w->lock);
    for (;;) {
        while (IN_w->dirs.empty() && IN_w->ranges.empty() && IN_w->busy > 0)
            IN_w->more.wait(guard);
        if (!IN_w->ranges.empty()) {
            std::pair<shared_file*, off_t> r = IN_w->ranges.back();
            IN_w->ranges.pop_back();
            ++IN_w->busy;
            guard.unlock();
            const off_t to = r.second + k_range < r.first->size ? r.second + k_range : r.first->size;
            read_range(r.first->fd, r.second, to, buf.at(), &mine);
            guard.lock();
            --IN_w->busy;
            if (--r.first->left == 0) {
                close(r.first->fd);
                delete r.first;
            }
            IN_w->more.notify_all();
            continue;
        }
        if (IN_w->dirs.empty())
            break;
        int fd = IN_w->dirs.back();
        IN_w->dirs.pop_back();
        ++IN_w->busy;
        guard.unlock();
        found.clear();
        large.clear();
        list_dir(
            fd, buf.at(), &mine, [&](int sub) { found.push_back(sub); },
            [&](int file, off_t size) {
                large.push_back(
                    new shared_file{file, size, static_cast<int>((size + k_range - 1) / k_range)});
                return true;
            });
        guard.lock();
        --IN_w->busy;
        IN_w->dirs.insert(IN_w->dirs.end(), found.begin(), found.end());
        for (shared_file* f : large)
            for (off_t at = 0; at < f->size; at += k_range)
                IN_w->ranges.push_back({f, at});
        IN_w->more.notify_all();
    }
    IN_w->sum.files += mine.files;
    IN_w->sum.bytes += mine.bytes;
    IN_w->sum.fields += mine.fields;
}

// -L: a batch of one directory's candidates, the directory kept open until
// the last of its batches is done.
struct listed_dir {
    int fd;
    ~listed_dir() { close(fd); }
};
struct name_batch {
    std::shared_ptr<listed_dir> dir;
    std::vector<std::string> names;
};
struct batch_queue {
    std::mutex lock;
    std::condition_variable more;
    std::vector<name_batch> batches; // under lock
    std::size_t next = 0;            // under lock: the first not yet taken
    bool listed = false;             // under lock: every directory listed
    totals sum;                      // under lock
};

constexpr std::size_t k_batch = 32;

// Lists the directory IN_fd (taking it over) and then its subdirectories in
// turn, handing the candidates to IN_q.
void list_in_batches(int IN_fd, batch_queue* IN_q)
{
    auto held = std::make_shared<listed_dir>();
    held->fd = dup(IN_fd);
    DIR* dir = fdopendir(IN_fd);
    if (dir == nullptr || held->fd < 0) {
        if (dir != nullptr)
            closedir(dir);
        else
            close(IN_fd);
        return;
    }
    std::vector<int> subs;
    name_batch batch{held, {}};
    auto hand_on = [&] {
        if (batch.names.empty())
            return;
        {
            std::lock_guard<std::mutex> guard(IN_q->lock);
            IN_q->batches.push_back(std::move(batch));
        }
        IN_q->more.notify_one();
        batch = name_batch{held, {}};
    };
    each_entry(
        dir, [&](int IN_sub) { subs.push_back(IN_sub); },
        [&](const char* IN_name) {
            batch.names.emplace_back(IN_name);
            if (batch.names.size() == k_batch)
                hand_on();
        });
    hand_on();
    closedir(dir);
    for (int sub : subs)
        list_in_batches(sub, IN_q);
}

void read_batches(batch_queue* IN_q)
{
    read_buffer buf;
    totals mine;
    std::unique_lock<std::mutex> guard(IN_q->lock);
    for (;;) {
        while (IN_q->next == IN_q->batches.size() && !IN_q->listed)
            IN_q->more.wait(guard);
        if (IN_q->next == IN_q->batches.size())
            break;
        name_batch batch = std::move(IN_q->batches[IN_q->next++]);
        guard.unlock();
        for (const std::string& name : batch.names) {
            int fd = openat(batch.dir->fd, name.c_str(), open_mode | O_CLOEXEC);
            if (fd < 0)
                continue;
            struct stat st;
            if (fstat(fd, &st) == 0) {
                ++mine.files;
                read_range(fd, 0, st.st_size, buf.at(), &mine);
            }
            close(fd);
        }
        batch = name_batch{};
        guard.lock();
    }
    IN_q->sum.files += mine.files;
    IN_q->sum.bytes += mine.bytes;
    IN_q->sum.fields += mine.fields;
}

} // namespace

int main(int argc, char** argv)
{
    // The allocator set as vlq sets it: the floor is not to pay for the
    // heaps' growing and shrinking that the tool is spared.
#if defined(__GLIBC__)
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
#endif
    int threads = 0, arg = 1;
    bool lister = false;
    const char* name = "NOSUCHBANK"; // -s: a name no file holds
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        if (std::strcmp(argv[arg], "-j") == 0 && arg + 1 < argc)
            threads = std::atoi(argv[++arg]);
        else if (std::strcmp(argv[arg], "-L") == 0)
            lister = true;
        else if (std::strcmp(argv[arg], "-w") == 0)
            open_mode = O_RDWR;
        else if (std::strcmp(argv[arg], "-s") == 0)
            search = true;
        else if (std::strcmp(argv[arg], "-r") == 0 && arg + 1 < argc && argv[arg + 1][0] != '\0' &&
                 std::strlen(argv[arg + 1]) <= 16) {
            open_mode = O_RDWR;
            search = rewrite = true;
            name = argv[++arg];
        } else {
            std::fprintf(stderr, "usage: vlq_readfloor [-j N [-L]] [-w] [-s] [-r NAME] [DIR]\n");
            return 2;
        }
    }
    char plain[17] = {}; // the rest zeros, as a field holds a shorter name
    std::memcpy(plain, name, std::strlen(name));
    to_stored_order(plain, searched_name);
    int fd = open(arg < argc ? argv[arg] : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open");
        return 1;
    }
    totals t;
    if (threads <= 0) {
        read_buffer buf;
        walk(fd, buf.at(), &t);
    } else if (lister) {
        batch_queue q;
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back(read_batches, &q);
        list_in_batches(fd, &q);
        {
            std::lock_guard<std::mutex> guard(q.lock);
            q.listed = true;
        }
        q.more.notify_all();
        for (std::thread& th : pool)
            th.join();
        t = q.sum;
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
    if (search)
        std::printf("%llu files, %llu bytes, %llu fields\n", t.files, t.bytes, t.fields);
    else
        std::printf("%llu files, %llu bytes\n", t.files, t.bytes);
    return 0;
}
