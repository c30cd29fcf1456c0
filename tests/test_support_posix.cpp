// Temporary trees and runs of the tool on POSIX systems.
#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#ifdef __linux__
#include <sched.h>
#include <sys/prctl.h>
#endif
#include <signal.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Used as both user and group id: chown_tree gives the tree's entries to it, and run_vlq switches
// to it before starting an unprivileged tool.
constexpr uid_t k_nobody = 65534;

// Prints the text of errno, so a caller should come here straight after the call that failed. It
// aborts the whole test process instead of failing one test, which means that static destructors
// do not run either.
[[noreturn]] void fail(const std::string& IN_what)
{
    std::fprintf(stderr, "test support: %s: %s\n", IN_what.c_str(), std::strerror(errno));
    std::abort();
}

// Cuts a path at '/' and drops empty components, so leading, doubled and trailing slashes do not
// matter: "a//b/" gives "a" and "b", and "" gives an empty list. The loop condition admits start
// == size, where the find fails and the empty rest is dropped.
std::vector<std::string> split(const std::string& IN_rel)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= IN_rel.size()) {
        std::size_t slash = IN_rel.find('/', start);
        if (slash == std::string::npos)
            slash = IN_rel.size();
        if (slash > start)
            parts.push_back(IN_rel.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Opens the directory that holds the last component of IN_rel, making missing
// directories on the way; paths longer than the system's limit work since
// each call resolves one component.
int open_parent(const std::string& IN_root, const std::string& IN_rel, std::string* IN_leaf)
{
    // The returned descriptor belongs to the caller, who has to close it. An IN_rel without
    // components yields the root itself, with "." as the leaf.
    int fd = open(IN_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("open " + IN_root);
    std::vector<std::string> parts = split(IN_rel);
    *IN_leaf = parts.empty() ? "." : parts.back();
    // Writing i + 1 < size() instead of i < size() - 1 keeps an empty list from wrapping around to
    // a huge unsigned bound.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // The result is ignored on purpose: the directory usually exists already, and if it could
        // not be made, the openat below fails and reports it.
        mkdirat(fd, parts[i].c_str(), 0755);
        int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0)
            fail("open " + parts[i]);
        close(fd);
        fd = next;
    }
    return fd;
}

// Judges the entry itself, so a link to a directory is not one. An entry that is gone or cannot be
// examined also counts as no directory, which ends the descent in for_tree.
bool is_directory(int IN_dir, const char* IN_name)
{
    struct stat st;
    return fstatat(IN_dir, IN_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The names in the directory IN_fd, "." and ".." left out unless IN_dots.
std::vector<std::string> names_in(int IN_fd, bool IN_dots = false)
{
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so the stream gets a duplicate and IN_fd stays
    // open for the caller. Both share one read position: a second listing through the same IN_fd
    // would start where this one ended.
    int fd = dup(IN_fd);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            close(fd);
        return names;
    }
    while (const dirent* e = readdir(d))
        if (IN_dots || (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0))
            names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// Applies IN_action to the entry IN_name of IN_dir and then, when that is a
// directory (links not followed), to everything below it, depth first;
// IN_after runs on a directory once its entries are done. One descriptor at
// a time, whatever the depth: the trees of the tests go deeper than the
// descriptor limit.
void for_tree(int IN_dir, const char* IN_name, void (*IN_action)(int, const char*),
              void (*IN_after)(int, const char*))
{
    // The action comes before the directory test and the opening, as remove_tree relies on: it
    // makes a directory accessible here, and a file it has unlinked is no longer seen as something
    // to descend into.
    IN_action(IN_dir, IN_name);
    if (!is_directory(IN_dir, IN_name))
        return;
    // One entry per directory between the start and the current one. The names are read in full on
    // entry, so removing entries during the walk cannot disturb a directory stream.
    struct level {
        std::string name; // of this directory in its parent
        std::vector<std::string> rest;
    };
    int cur = openat(IN_dir, IN_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A directory that cannot be opened still gets its closing action, since an empty one can be
    // removed through its parent without being readable.
    if (cur < 0) {
        if (IN_after != nullptr)
            IN_after(IN_dir, IN_name);
        return;
    }
    std::vector<level> path;
    path.push_back(level{IN_name, names_in(cur)});
    // While the loop runs, cur is open on the directory that path.back() describes. For a
    // directory t holding d, which holds f, the actions run on t, d and f, then IN_after on d and
    // on t. Names are taken from the back of the list, so siblings come in reverse listing order.
    while (!path.empty()) {
        if (!path.back().rest.empty()) {
            std::string name = path.back().rest.back();
            path.back().rest.pop_back();
            IN_action(cur, name.c_str());
            int next = is_directory(cur, name.c_str())
                           ? openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : -1;
            if (next >= 0) {
                close(cur);
                cur = next;
                path.push_back(level{name, names_in(cur)});
            } else if (IN_after != nullptr && is_directory(cur, name.c_str())) {
                IN_after(cur, name.c_str());
            }
            continue;
        }
        std::string name = path.back().name;
        path.pop_back();
        // The way back goes through "..", because the parent's descriptor was closed on the way
        // down. It has to be opened before cur is closed. At the starting directory there is
        // nothing to climb to, and -1 ends up in cur.
        int up = path.empty() ? -1 : openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(cur);
        cur = up;
        // The directory is closed by now and is named relative to its parent: the reopened cur, or
        // the caller's IN_dir for the starting directory.
        if (IN_after != nullptr)
            IN_after(path.empty() ? IN_dir : cur, name.c_str());
    }
}

// Files and links go on the way down and directories on the way up, when their entries are gone,
// as AT_REMOVEDIR takes empty directories alone. Links are unlinked and not followed, so their
// targets stay.
void remove_tree(int IN_dir, const char* IN_name)
{
    for_tree(
        IN_dir, IN_name,
        [](int dir, const char* name) {
            struct stat st;
            if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return;
            if (S_ISDIR(st.st_mode)) {
                // So that its entries can be listed and removed. Where this
                // fails, so does the removal, and what stays is named by the
                // check for what the tests leave behind.
                if (fchmodat(dir, name, 0700, 0) != 0)
                    return;
            } else {
                unlinkat(dir, name, 0);
            }
        },
        [](int dir, const char* name) { unlinkat(dir, name, AT_REMOVEDIR); });
}

// Changes links themselves and not their targets, so nothing outside the tree changes owner
// through a link. No closing action is needed, as the order of parent and child does not matter to
// root.
void chown_tree(int IN_dir, const char* IN_name)
{
    for_tree(
        IN_dir, IN_name,
        [](int dir, const char* name) {
            if (fchownat(dir, name, k_nobody, k_nobody, AT_SYMLINK_NOFOLLOW) != 0)
                fail(std::string("chown ") + name);
        },
        nullptr);
}

// Where temporary files go: TMPDIR, else /tmp.
std::string temp_dir()
{
    // An empty TMPDIR counts as unset; otherwise the patterns built from it would start at the
    // root directory.
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A copy of the tool that any user may run: the build folder may lie where an
// unprivileged user cannot reach. Removed when the tests end.
struct binary_copy {
    std::string dir, path;
    // Runs at normal exit of the test process, as the one instance is a static in runnable_binary.
    // The forked children leave by _exit, which skips static destructors, so they do not delete
    // the copy under their parent.
    ~binary_copy()
    {
        if (!path.empty()) {
            unlink(path.c_str());
            rmdir(dir.c_str());
        }
    }
};

// The first call makes the copy and later calls return the same path. The reference stays valid
// until static objects are destroyed.
const std::string& runnable_binary()
{
    static binary_copy copy;
    if (!copy.path.empty())
        return copy.path;
    std::string dir = temp_dir() + "/vlq-bin-XXXXXX";
    // mkdtemp replaces the X's in place and makes the directory with mode 0700, hence the wider
    // mode set next: other users need to pass through it to reach the binary.
    if (mkdtemp(&dir[0]) == nullptr)
        fail("mkdtemp");
    ::chmod(dir.c_str(), 0755);
    copy.dir = dir;
    copy.path = copy.dir + "/vlq";
    int in = open(VLQ_BINARY, O_RDONLY | O_CLOEXEC);
    int out = open(copy.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (in < 0 || out < 0)
        fail("copy " VLQ_BINARY);
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, static_cast<std::size_t>(n)) != n)
            fail("copy " VLQ_BINARY);
    close(in);
    // The copy must be closed for writing before it is started, since Linux refuses to execute a
    // file that is open for writing (ETXTBSY).
    close(out);
    return copy.path;
}

} // namespace

temp_tree::temp_tree()
{
    std::string pattern = temp_dir() + "/vlq-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        fail("mkdtemp");
    // The temporary folder may itself be reached through a link. The resolved path is kept so that
    // it can be compared with the paths the tool prints.
    char* real = realpath(buf.data(), nullptr);
    if (real == nullptr)
        fail("realpath");
    root_ = real;
    std::free(real);
}

temp_tree::~temp_tree()
{
    // Splits the root into parent and name, as remove_tree works from an open parent:
    // "/tmp/vlq-test-abc" gives "/tmp" and "vlq-test-abc". A root directly under "/" has its slash
    // at 0, where substr would give an empty parent.
    std::size_t slash = root_.rfind('/');
    std::string parent = slash == 0 ? "/" : root_.substr(0, slash);
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        remove_tree(fd, root_.c_str() + slash + 1);
        close(fd);
    }
}

void temp_tree::write(const std::string& IN_rel, const std::string& IN_bytes) const
{
    std::string leaf;
    int dir = open_parent(root_, IN_rel, &leaf);
    int fd = openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The bytes go out in one call, and a short write counts as a failure. An existing file is
    // truncated and rewritten in place, so its other hard links show the new contents too.
    if (fd < 0 || ::write(fd, IN_bytes.data(), IN_bytes.size()) != static_cast<ssize_t>(IN_bytes.size()))
        fail("write " + IN_rel);
    close(fd);
    close(dir);
}

std::string temp_tree::read(const std::string& IN_rel) const
{
    std::string leaf;
    int dir = open_parent(root_, IN_rel, &leaf);
    int fd = openat(dir, leaf.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("read " + IN_rel);
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        bytes.append(buf, static_cast<std::size_t>(n));
    close(fd);
    close(dir);
    return bytes;
}

void temp_tree::mkdir(const std::string& IN_rel) const
{
    std::string leaf;
    int dir = open_parent(root_, IN_rel, &leaf);
    // A directory that is already there is accepted, so tests may ask for the same one twice. The
    // parent's other errors end the run.
    if (mkdirat(dir, leaf.c_str(), 0755) != 0 && errno != EEXIST)
        fail("mkdir " + IN_rel);
    close(dir);
}

void temp_tree::symlink(const std::string& IN_target, const std::string& IN_rel) const
{
    std::string leaf;
    int dir = open_parent(root_, IN_rel, &leaf);
    // The target is stored as given, without a check, so dangling links and links relative to
    // their own directory can be made.
    if (symlinkat(IN_target.c_str(), dir, leaf.c_str()) != 0)
        fail("symlink " + IN_rel);
    close(dir);
}

void temp_tree::hardlink(const std::string& IN_target, const std::string& IN_rel) const
{
    std::string leaf, target_leaf;
    int dir = open_parent(root_, IN_rel, &leaf);
    int target_dir = open_parent(root_, IN_target, &target_leaf);
    // Both names are resolved from directory descriptors, so either path may exceed the system's
    // length limit. With flags 0, a target that is a symbolic link is linked itself and not
    // followed.
    if (linkat(target_dir, target_leaf.c_str(), dir, leaf.c_str(), 0) != 0)
        fail("link " + IN_rel);
    close(target_dir);
    close(dir);
}

void temp_tree::mkfifo(const std::string& IN_rel) const
{
    std::string leaf;
    int dir = open_parent(root_, IN_rel, &leaf);
    if (mkfifoat(dir, leaf.c_str(), 0666) != 0)
        fail("mkfifo " + IN_rel);
    close(dir);
}

void temp_tree::chmod(const std::string& IN_rel, unsigned IN_mode) const
{
    std::string leaf;
    int dir = open_parent(root_, IN_rel, &leaf);
    if (fchmodat(dir, leaf.c_str(), static_cast<mode_t>(IN_mode), 0) != 0)
        fail("chmod " + IN_rel);
    close(dir);
}

bool temp_tree::opens_for_writing(const std::string& IN_rel) const
{
    std::string leaf;
    int dir = open_parent(root_, IN_rel, &leaf);
    // Without O_CREAT a missing file gives false and is not created, though missing parent
    // directories are. The file is not truncated either, so asking leaves its contents alone.
    int fd = openat(dir, leaf.c_str(), O_WRONLY | O_CLOEXEC);
    close(dir);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

long long temp_tree::modified(const std::string& IN_rel) const
{
    std::string leaf;
    int dir = open_parent(root_, IN_rel, &leaf);
    struct stat st;
    if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        fail("stat " + IN_rel);
    close(dir);
    // The seconds are widened before multiplying, so the product is computed in 64 bits. For
    // example, 2 s and 5 ns give 2000000005. For a link this is the link's own time, as in
    // set_modified.
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

void temp_tree::set_modified(const std::string& IN_rel, long long IN_seconds) const
{
    std::string leaf;
    int dir = open_parent(root_, IN_rel, &leaf);
    struct timespec times[2];
    // Sets the access time along with the modification time, both to a whole second, so modified()
    // then returns IN_seconds times 1000000000 where the filesystem can store it.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(IN_seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        fail("set the time of " + IN_rel);
    close(dir);
}

void temp_tree::give_away() const
{
    if (geteuid() != 0)
        return;
    // The root directory is included, which matters because mkdtemp made it with mode 0700 and the
    // tool could not enter it otherwise. The path is absolute, so AT_FDCWD has no influence.
    // Entries written after this call belong to root again.
    chown_tree(AT_FDCWD, root_.c_str());
}

std::vector<std::string> temp_tree::listing(const std::string& IN_rel, bool IN_dots) const
{
    std::string leaf;
    // The added "/x" is a dummy leaf that makes open_parent open IN_rel itself: "a/b/x" opens a/b,
    // and "/x" opens the top. The x is not created, but a missing IN_rel is.
    int dir = open_parent(root_, IN_rel + "/x", &leaf);
    std::vector<std::string> names = names_in(dir, IN_dots);
    close(dir);
    return names;
}

test_mount::test_mount(const temp_tree& IN_tree, const std::string& IN_rel, const std::string& IN_bind_from)
    : path_(IN_tree.full(IN_rel))
{
    // Once per process: its mounts are then its own, and vanish with it.
    static const std::string unshared = [] {
#ifndef __linux__
        return std::string("no mount namespaces on this system");
#else
        if (geteuid() != 0)
            return std::string("mounting needs root");
        // A new namespace starts with the propagation settings of the old one, so mounts could
        // still spread back to the system. Making everything below "/" private stops that, and has
        // to happen before the first mount.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no mount namespace of its own: ") + std::strerror(errno);
        return std::string();
#endif
    }();
    // A failure found on the first attempt is kept, so later objects report the same reason
    // without trying again.
    reason_ = unshared;
    if (!reason_.empty())
        return;
#ifdef __linux__
    IN_tree.mkdir(IN_rel);
    const int done = IN_bind_from.empty() ? mount("vlq-test", path_.c_str(), "tmpfs", 0, "mode=0755")
                                          : mount(IN_tree.full(IN_bind_from).c_str(), path_.c_str(), nullptr,
                                                  MS_BIND, nullptr);
    if (done != 0)
        reason_ = "mount " + path_ + ": " + std::strerror(errno);
#else
    (void)IN_bind_from;
#endif
}

// This object has to go before its tree, so declare it after the tree: the tree's removal would
// otherwise walk into the mount, and with IN_bind_from empty the directory shown there. MNT_DETACH
// takes the mount away even while something still uses it.
test_mount::~test_mount()
{
#ifdef __linux__
    if (ok())
        umount2(path_.c_str(), MNT_DETACH);
#endif
}

namespace {

// Keeps this process to the first IN_cpus of the processors it may use.
// Returns 0, or -1 on failure.
int keep_cpus(int IN_cpus)
{
#ifdef __linux__
    cpu_set_t allowed, chosen;
    CPU_ZERO(&chosen);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    // With processors 2, 3 and 5 allowed and IN_cpus 2, the set becomes 2 and 3. Asking for more
    // than are allowed keeps them all and is no error.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < IN_cpus; ++cpu)
        if (CPU_ISSET(static_cast<std::size_t>(cpu), &allowed)) {
            CPU_SET(static_cast<std::size_t>(cpu), &chosen);
            ++taken;
        }
    return sched_setaffinity(0, sizeof chosen, &chosen) == 0 ? 0 : -1;
#else
    (void)IN_cpus;
    return -1;
#endif
}

// Reads IN_fds (closing each at its end) into IN_sinks until all are done.
// With IN_timeout_ms, kills IN_pid once that has passed and returns true then.
bool read_all(std::vector<int> IN_fds, const std::vector<std::string*>& IN_sinks, pid_t IN_pid = 0,
              long IN_timeout_ms = 0)
{
    // IN_sinks runs parallel to IN_fds, index by index. The streams are polled together, because
    // reading one to its end first would block for good if the tool filled the other pipe
    // meanwhile.
    std::vector<pollfd> fds;
    for (int fd : IN_fds)
        fds.push_back(pollfd{fd, POLLIN, 0});
    std::size_t open_fds = fds.size();
    char buf[65536];
    bool killed = false;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (open_fds > 0) {
        int wait_ms = -1;
        // The wait is worked out anew on each round from the monotonic clock, so output that keeps
        // arriving does not extend the limit: with 5000 ms allowed and 1200 spent, poll waits at
        // most 3800. After the kill it waits without limit for the streams to end.
        if (IN_timeout_ms > 0 && !killed) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long spent = static_cast<long>((now.tv_sec - start.tv_sec) * 1000 +
                                                 (now.tv_nsec - start.tv_nsec) / 1000000);
            if (spent >= IN_timeout_ms) {
                kill(IN_pid, SIGKILL);
                killed = true;
            } else {
                wait_ms = static_cast<int>(IN_timeout_ms - spent);
            }
        }
        const int ready = poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // poll skips negative descriptors, so a finished stream keeps its slot and the indexes
            // still match the sinks. Testing for nonzero revents also lets through a hang-up
            // without data, which the read then turns into the end of the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                IN_sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A terminal whose other side has closed reports EIO.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    return killed;
}

// Opens a pseudo-terminal that passes bytes through unchanged. Returns the
// side the test reads; the tool's side is in *IN_tool.
int open_terminal(int* IN_tool)
{
    int reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (reader < 0 || grantpt(reader) != 0 || unlockpt(reader) != 0)
        fail("pseudo-terminal");
    const char* name = ptsname(reader);
    int tool = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    struct termios raw;
    if (tool < 0 || tcgetattr(tool, &raw) != 0)
        fail("pseudo-terminal");
    // Output processing would otherwise turn "\n" into "\r\n" in the captured report. The mode is
    // set before the tool starts, so its first bytes already pass unchanged.
    cfmakeraw(&raw);
    if (tcsetattr(tool, TCSANOW, &raw) != 0)
        fail("pseudo-terminal");
    *IN_tool = tool;
    return reader;
}

// Waits until the tool IN_pid, writing its report into the pipe IN_out, has
// filled it, and returns how many threads the system shows it has then; 0 when
// it ended first.
long threads_once_blocked(pid_t IN_pid, int IN_out)
{
#ifdef __linux__
    const int size = fcntl(IN_out, F_GETPIPE_SZ);
    // Polls about once a millisecond and gives up with 0 after 60000 rounds, at least a minute.
    // Nobody may read the pipe meanwhile, or it would not stay full.
    for (int waited_ms = 0; waited_ms < 60000; ++waited_ms) {
        int queued = 0;
        if (ioctl(IN_out, FIONREAD, &queued) == 0 && queued >= size) {
            const std::string status = "/proc/" + std::to_string(IN_pid) + "/status";
            FILE* f = std::fopen(status.c_str(), "r");
            long threads = 0;
            char line[256];
            while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
                if (std::sscanf(line, "Threads: %ld", &threads) == 1)
                    break;
            if (f != nullptr)
                std::fclose(f);
            return threads;
        }
        siginfo_t info;
        // Cleared first so that a nonzero value afterwards means the child has ended. WNOWAIT
        // leaves it to be waited for, so the caller can still collect its status and resource use.
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(IN_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0)
            return 0;
        usleep(1000);
    }
#else
    (void)IN_pid;
    (void)IN_out;
#endif
    return 0;
}

// The argument vector that starts IN_binary with IN_args: through the
// emulator when the tests run under one, since the host cannot start a
// program of the target's processor by itself. IN_binary and IN_args must
// outlive it.
std::vector<char*> tool_argv(const std::string& IN_binary, const std::vector<std::string>& IN_args)
{
    std::vector<char*> argv;
#ifdef VLQ_TEST_EMULATOR
    static const char* const emulator[] = {VLQ_TEST_EMULATOR};
    for (const char* word : emulator)
        argv.push_back(const_cast<char*>(word));
#endif
    argv.push_back(const_cast<char*>(IN_binary.c_str()));
    for (const std::string& a : IN_args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer. With arguments A and B and no
    // emulator, the vector is the binary, A, B, null.
    argv.push_back(nullptr);
    return argv;
}

#ifdef VLQ_TEST_EMULATOR
// The threads the emulator keeps for itself in every program it runs, which
// the system shows among the program's (qemu-user keeps one): found once, by
// running a program of one thread under it the way the tool is run.
long emulator_threads()
{
    static const long extra = [] {
        const std::string probe = VLQ_THREAD_PROBE;
        std::vector<char*> argv = tool_argv(probe, {});
        int out[2];
        // The pipe is shrunk as in run_vlq, so the probe's output fills it quickly and the probe
        // is counted while it waits to write.
        if (pipe2(out, O_CLOEXEC) != 0 || fcntl(out[1], F_SETPIPE_SZ, 4096) < 0)
            fail("pipe");
        pid_t pid = fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0) {
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        const long seen = threads_once_blocked(pid, out[0]);
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(out[0]);
        if (seen < 1)
            fail("the thread probe did not start");
        // One of the threads seen is the probe's own: if the system shows 2, the emulator accounts
        // for 1.
        return seen - 1;
    }();
    return extra;
}
#endif

} // namespace

int cpus_allowed()
{
#ifdef __linux__
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return CPU_COUNT(&allowed);
#endif
    // Reached where affinity is not available or cannot be read, as when the system has more
    // processors than cpu_set_t can hold.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int online_cpus()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// In the child about to start the tool: only the standard descriptors stay
// open, and the tool is started by a process of its own, which gets a table
// sized to what is open, as closing descriptors never shrinks one; this one
// waits for it and ends as it did. The tool dies with it.
static void start_with_small_table()
{
#ifdef __linux__
    // Taken before the fork so that the child can tell whether its parent is still this process.
    const pid_t self = getpid();
    for (int fd = 3; fd < 65536; ++fd)
        close(fd);
    const pid_t tool = fork();
    if (tool < 0)
        _exit(126);
    if (tool == 0) {
        // The death signal is not inherited through fork, so the child sets it itself. Had the
        // parent died before that, no signal would come; the changed getppid reveals this case.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self)
            _exit(126);
        return;
    }
    int status = 0;
    while (waitpid(tool, &status, 0) < 0 && errno == EINTR) {
    }
    // Repeats the tool's signal on itself with the default action, so the waiting test sees a
    // death by that signal and not an exit status. If the signal does not end this process, the
    // exit below gives 126.
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        kill(getpid(), WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
#endif
}

run_result run_vlq(const temp_tree& IN_tree, const std::vector<std::string>& IN_args,
                   const run_options& IN_options)
{
    const bool drop = IN_options.unprivileged && geteuid() == 0;
    // In the second case the reference keeps the temporary string alive until the function
    // returns. That matters because argv holds pointers into it up to the execv.
    const std::string& binary = drop ? runnable_binary() : std::string(VLQ_BINARY);
    std::string leaf;
    int parent = open_parent(IN_tree.root(), IN_options.rel + "/x", &leaf);
    const std::string removed = IN_tree.full(IN_options.rel);

    std::vector<char*> argv = tool_argv(binary, IN_args);
#ifdef VLQ_TEST_EMULATOR
    if (IN_options.count_threads)
        emulator_threads(); // before the tool starts: the probe is not to run beside it
#endif
    // The process counted or killed would be the one that waits for the tool.
    if (IN_options.small_descriptor_table && IN_options.count_threads)
        fail("a small table of descriptors with the threads counted");

    // A -1 means there is no such end. The pipe ends are marked close-on-exec, while the copies
    // dup2 makes as 1 and 2 are not, so the tool receives just those.
    int out[2] = {-1, -1}, err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        fail("pipe");
    switch (IN_options.out) {
    case output_to::pipe:
    case output_to::closed_pipe:
        if (pipe2(out, O_CLOEXEC) != 0)
            fail("pipe");
#ifdef __linux__
        // One page: a small report fills it.
        if (IN_options.count_threads && fcntl(out[1], F_SETPIPE_SZ, 4096) < 0)
            fail("pipe size");
#endif
        break;
    case output_to::full_device:
        out[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
        break;
    case output_to::closed:
        break;
    case output_to::terminal:
        out[0] = open_terminal(&out[1]);
        break;
    case output_to::file:
        fail("no report file in a POSIX test");
    }
    // Closed before the fork, so no process holds a reading end and the tool's first write already
    // meets a broken pipe.
    if (IN_options.out == output_to::closed_pipe) {
        close(out[0]);
        out[0] = -1;
    }
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        if (out[1] >= 0)
            dup2(out[1], 1);
        else
            close(1);
        dup2(err[1], 2);
        // With no standard output, descriptor 1 is free and this open may receive it as the lowest
        // free number. Closing it after the copy to 0 leaves standard output closed again, as the
        // option asks.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        close(devnull);
        // Entering by descriptor works for paths of any depth and while the child still has its
        // full rights. The removal comes next, so the tool then runs in a directory that no longer
        // has a name.
        if (fchdir(parent) != 0)
            _exit(126);
        if (IN_options.remove_dir && rmdir(removed.c_str()) != 0)
            _exit(126);
        for (const std::string& setting : IN_options.env)
            putenv(const_cast<char*>(setting.c_str()));
        if (IN_options.descriptor_limit > 0) {
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            // Lowers the soft limit and leaves the hard one. Descriptors already open stay usable;
            // asking for more than the hard limit makes setrlimit fail and the child exit with
            // 126.
            limit.rlim_cur = static_cast<rlim_t>(IN_options.descriptor_limit);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(126);
        }
        if (IN_options.cpus > 0 && keep_cpus(IN_options.cpus) != 0)
            _exit(126);
        // The order counts: once the user id is given up, the right to change groups is gone. The
        // supplementary groups are cleared as well, as root's would otherwise still grant access.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(k_nobody) != 0 || setuid(k_nobody) != 0))
            _exit(126);
        if (IN_options.small_descriptor_table)
            start_with_small_table();
        execv(argv[0], argv.data());
        // Reached when execv failed. A status of 127 thus means the tool could not be started, and
        // 126 that a preparing step failed before it.
        _exit(127);
    }
    // The test's own copies of the writing ends must go, or read_all would wait forever for an end
    // of file that cannot come.
    if (out[1] >= 0)
        close(out[1]);
    close(err[1]);
    close(parent);

    run_result result;
    // Has to come before read_all, which would drain the pipe and let the tool go on.
    if (IN_options.count_threads) {
        result.threads = threads_once_blocked(pid, out[0]);
#ifdef VLQ_TEST_EMULATOR
        if (result.threads > 0)
            result.threads -= emulator_threads();
#endif
    }
    if (out[0] >= 0)
        result.timed_out = read_all({out[0], err[0]}, {&result.out, &result.err}, pid, IN_options.timeout_ms);
    else
        result.timed_out = read_all({err[0]}, {&result.err}, pid, IN_options.timeout_ms);
    int status = 0;
    struct rusage usage;
    // wait4 returns the resource use of this child and the descendants it waited for, so runs made
    // earlier are not mixed in. With a small descriptor table this includes the tool behind the
    // waiting process.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.peak_rss_kib = usage.ru_maxrss;
    // Whole seconds and microseconds are summed apart: 1 s 600000 us of user time and 0 s 700000
    // us of system time give 1 + 1.3 = 2.3.
    result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return result;
}

int run_vlq_killed(const temp_tree& IN_tree, const std::vector<std::string>& IN_args, long IN_delay_us,
                   std::string* IN_out, int IN_cpus)
{
    const std::string binary = VLQ_BINARY;
    std::vector<char*> argv = tool_argv(binary, IN_args);
    std::string out_path = temp_dir() + "/vlq-killed-XXXXXX";
    // The output goes to a file and not a pipe, so the tool cannot block on a full pipe while the
    // test sleeps, and what it wrote before the kill can be read afterwards.
    int out = IN_out != nullptr ? mkstemp(&out_path[0]) : open("/dev/null", O_RDWR | O_CLOEXEC);
    if (out < 0)
        fail("output of a killed run");
    // The name goes at once and the open descriptor keeps the file alive, so nothing is left
    // behind however the run ends.
    if (IN_out != nullptr)
        unlink(out_path.c_str());
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(out, 1);
        if (chdir(IN_tree.root().c_str()) != 0)
            _exit(126);
        if (IN_cpus > 0 && keep_cpus(IN_cpus) != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The delay counts from the fork, so it includes the time the child needs to set itself up and
    // start the tool. A very short one may kill it before the tool runs at all.
    usleep(static_cast<useconds_t>(IN_delay_us));
    // If the tool has ended already, it is still unreaped, so its process id cannot have passed to
    // another process and the signal has no effect.
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (IN_out != nullptr) {
        IN_out->clear();
        // The child wrote through the same open file, so the shared position stands after its last
        // byte and has to be set back before reading.
        lseek(out, 0, SEEK_SET);
        char buf[65536];
        ssize_t n;
        while ((n = ::read(out, buf, sizeof buf)) > 0)
            IN_out->append(buf, static_cast<std::size_t>(n));
    }
    close(out);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 1 : 0;
}
