// Runs the benchmark suite and prints its table: every case is run in the same
// session, interleaved with the others (A B C C B A ...), after a warm-up, and
// every renaming run is checked against the workload's plan, byte for byte
// (a survey, against the plan's counts).
//   vlq_bench [--runs N] [--work DIR] [--cold DIR] [--before VLQ] [--models M,...] [WORKLOAD ...]
// workloads: tree big dense cold scale small (small:N for N files)
// cold-small (cold-small:N) slow; cold and cold-small run on DIR (storage,
// not tmpfs) and drop the page cache before each run,
// which needs root; slow mounts the models of vlq_slowfs, which needs FUSE.
// --before VLQ runs another build of vlq beside this one on the tree, the
// cold tree and the small files. The slow workload runs three named models
// and a family drawn at random (the same draws every time); --models picks
// models instead: names, or vlq_slowfs's custom:... forms. --runs N sets the
// rounds of every workload (default 5, 11 on the warm tree, 2 on slow media).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits.h>
#include <map>
#include <random>
#include <string>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "workload.h"

namespace {

std::string g_bin; // folder of the built programs

struct measure {
    double wall = 0, cpu = 0;
    long rss_kib = 0;
    int status = -1;
    std::string out;
};

// The peak resident memory of the running program IN_pid, in KiB, or -1.
long peak_rss_kib(pid_t IN_pid)
{
    std::string path = "/proc/" + std::to_string(IN_pid) + "/status";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kib = std::atol(line + 6);
    std::fclose(f);
    return kib;
}

// Takes "taskset -c LIST" off the front of IN_argv, as the processors the
// child is to run on: done in the child itself, so that the traced program is
// the one measured.
std::vector<std::string> without_taskset(const std::vector<std::string>& IN_argv, cpu_set_t* IN_set,
                                         bool* IN_pin)
{
    *IN_pin = IN_argv.size() > 3 && IN_argv[0] == "taskset" && IN_argv[1] == "-c";
    if (!*IN_pin)
        return IN_argv;
    CPU_ZERO(IN_set);
    const std::string& list = IN_argv[2];
    for (std::size_t at = 0; at < list.size();) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        CPU_SET(static_cast<std::size_t>(std::atoi(list.substr(at, comma - at).c_str())), IN_set);
        at = comma + 1;
    }
    return std::vector<std::string>(IN_argv.begin() + 3, IN_argv.end());
}

measure run(const std::vector<std::string>& IN_full_argv, const std::string& IN_cwd)
{
    cpu_set_t cpus;
    bool pin = false;
    const std::vector<std::string> IN_argv = without_taskset(IN_full_argv, &cpus, &pin);
    const char* tmp = std::getenv("TMPDIR");
    std::string out_path =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vlq-bench-out-XXXXXX";
    int out = mkstemp(&out_path[0]);
    unlink(out_path.c_str());
    std::vector<char*> argv;
    for (const std::string& a : IN_argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    measure m;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // Traced, so that the peak memory of the program itself can be read
        // at its exit: the rusage figure also counts this runner's pages,
        // which the child holds between fork and exec.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        dup2(out, 1);
        if (chdir(IN_cwd.c_str()) != 0 || (pin && sched_setaffinity(0, sizeof cpus, &cpus) != 0))
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    bool traced = false;
    long hwm = -1;
    for (;;) {
        wait4(pid, &status, 0, &ru);
        if (!WIFSTOPPED(status))
            break;
        if (!traced) { // stopped at exec
            traced = true;
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            hwm = peak_rss_kib(pid);
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else {
            ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
        }
    }
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    m.rss_kib = hwm >= 0 ? hwm : ru.ru_maxrss;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    lseek(out, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0)
        m.out.append(buf, static_cast<std::size_t>(n));
    close(out);
    return m;
}

// Waits until a FUSE filesystem is mounted at IN_dir. Returns false after
// ten seconds without.
bool mounted(const std::string& IN_dir)
{
    for (int tries = 0; tries < 1000; ++tries) {
        std::FILE* f = std::fopen("/proc/self/mounts", "r");
        char line[4096];
        bool found = false;
        while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
            found = found || (std::strstr(line, (" " + IN_dir + " fuse").c_str()) != nullptr);
        if (f != nullptr)
            std::fclose(f);
        if (found)
            return true;
        usleep(10000);
    }
    return false;
}

[[noreturn]] void die(const std::string& IN_why)
{
    std::fprintf(stderr, "vlq_bench: %s\n", IN_why.c_str());
    std::exit(1);
}

// Files changed and fields rewritten, as a renaming run's report gives them.
std::pair<long, long> report_counts(const std::string& IN_out)
{
    long files = -1, fields = 0;
    std::size_t at = IN_out.rfind("\n Patched ");
    if (at != std::string::npos)
        files = std::atol(IN_out.c_str() + at + 10);
    for (std::size_t p = IN_out.find(" patchs\n"); p != std::string::npos;
         p = IN_out.find(" patchs\n", p + 1)) {
        std::size_t colon = IN_out.rfind(" : ", p);
        fields += std::atol(IN_out.c_str() + colon + 3);
    }
    return {files, fields};
}

// Fields and files that hold IN_name, all fields found and files read, as a
// survey's summary gives them; -1 where a figure is missing.
struct survey_counts {
    long name_fields = -1, name_files = -1, fields = 0, read = -1;
};

survey_counts survey_summary(const std::string& IN_out, const std::string& IN_name)
{
    survey_counts c;
    std::size_t at = IN_out.rfind("\n\n Found ");
    if (at == std::string::npos)
        return c;
    for (std::size_t line = IN_out.find("\n\t", at); line != std::string::npos;
         line = IN_out.find("\n\t", line + 1)) {
        std::size_t colon = IN_out.rfind(" : ", IN_out.find(" fields in ", line));
        long fields = std::atol(IN_out.c_str() + colon + 3);
        c.fields += fields;
        if (IN_out.compare(line + 2, colon - line - 2, IN_name) == 0) {
            c.name_fields = fields;
            c.name_files = std::atol(IN_out.c_str() + IN_out.find(" fields in ", line) + 11);
        }
    }
    std::size_t read = IN_out.rfind("\n Read ");
    if (read != std::string::npos)
        c.read = std::atol(IN_out.c_str() + read + 7);
    return c;
}

long rg_count(const std::string& IN_out)
{
    long total = 0;
    std::size_t start = 0;
    while (start < IN_out.size()) {
        std::size_t end = IN_out.find('\n', start);
        std::size_t colon = IN_out.rfind(':', end);
        if (colon != std::string::npos && colon >= start)
            total += std::atol(IN_out.c_str() + colon + 1);
        start = end == std::string::npos ? IN_out.size() : end + 1;
    }
    return total;
}

struct bench_case {
    std::string name;
    std::vector<std::string> argv;
    std::string cwd;
    std::function<void(const measure&)> check; // after each run, untimed: checks, then restores
    std::function<void()> before = nullptr;    // before each run, untimed
    std::string floor = "";                    // the read floor on the same cores; empty: the first case
};

struct row {
    std::string workload, name, floor;
    std::vector<measure> runs;
    double median_wall() const
    {
        std::vector<double> w;
        for (const measure& m : runs)
            w.push_back(m.wall);
        std::sort(w.begin(), w.end());
        return w[w.size() / 2];
    }
};

std::vector<row> g_rows;

const row& run_cases(const std::string& IN_workload, std::vector<bench_case>& IN_cases, int IN_runs)
{
    std::size_t first = g_rows.size();
    for (const bench_case& c : IN_cases)
        g_rows.push_back({IN_workload, c.name, c.floor.empty() ? IN_cases.front().name : c.floor, {}});
    for (int r = -1; r < IN_runs; ++r) { // run -1 is the warm-up
        // Every other round runs the cases in reverse (A B C, C B A, ...): the
        // case run right after the untimed checks was seen to gain from it.
        for (std::size_t k = 0; k < IN_cases.size(); ++k) {
            std::size_t i = r % 2 == 0 ? k : IN_cases.size() - 1 - k;
            if (IN_cases[i].before)
                IN_cases[i].before();
            measure m = run(IN_cases[i].argv, IN_cases[i].cwd);
            if (m.status != 0)
                die(IN_cases[i].name + " exited with " + std::to_string(m.status) + ":\n" +
                    m.out.substr(0, 2000));
            if (IN_cases[i].check)
                IN_cases[i].check(m);
            if (r >= 0)
                g_rows[first + i].runs.push_back(m);
        }
        std::fprintf(stderr, ".");
    }
    std::fprintf(stderr, "\n");
    return g_rows[first];
}

std::string bin(const std::string& IN_name)
{
    return g_bin + "/" + IN_name;
}

struct workload_dir {
    std::string name, dir;
    std::size_t files;
    workload_plan plan;
};

workload_dir make_workload(const std::string& IN_work, const std::string& IN_name, std::size_t IN_files,
                           const std::string& IN_label)
{
    workload_dir w{IN_name, IN_work + "/" + IN_label, IN_files, {}};
    plan_workload(IN_name, IN_files, &w.plan);
    std::fprintf(stderr, "making %s in %s\n", IN_label.c_str(), w.dir.c_str());
    measure m = run({bin("vlq_bench_gen"), "make", IN_name, std::to_string(IN_files), w.dir}, ".");
    if (m.status != 0)
        die("cannot make " + IN_label + ": " + m.out);
    sync(); // no write-back of the new tree during the timed runs
    return w;
}

// Checks a run that renamed the bank to GRAND, then renames it back, untimed.
std::function<void(const measure&)> renamed_check(const workload_dir& IN_w, bool IN_all, bool IN_report)
{
    return [&IN_w, IN_all, IN_report](const measure& IN_m) {
        long want_files = static_cast<long>(IN_w.plan.files_with_bank);
        long want_fields = static_cast<long>(IN_all ? IN_w.plan.fields : IN_w.plan.fields_with_bank);
        if (IN_report && report_counts(IN_m.out) != std::make_pair(want_files, want_fields))
            die(IN_w.name + ": report counts differ from the plan");
        measure v = run(
            {bin("vlq_bench_gen"), "verify", IN_w.name, std::to_string(IN_w.files), IN_w.dir, "GRAND"}, ".");
        if (v.status != 0)
            die(IN_w.name + ": bytes differ after the run:\n" + v.out.substr(0, 2000));
        measure back = run({bin("vlq"), IN_all ? "-ALL" : "GRAND", "PIANO"}, IN_w.dir);
        if (report_counts(back.out) != std::make_pair(want_files, want_fields))
            die(IN_w.name + ": restoring run counts differ from the plan");
        sync(); // no write-back of these changes during the next timed run
    };
}

const row& find(const std::string& IN_workload, const std::string& IN_name);

// The ratios of IN_row's rounds to IN_floor's, each round to the same round,
// in ascending order.
std::vector<double> paired_ratios(const row& IN_row, const row& IN_floor)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < IN_row.runs.size() && i < IN_floor.runs.size(); ++i)
        ratios.push_back(IN_row.runs[i].wall / IN_floor.runs[i].wall);
    std::sort(ratios.begin(), ratios.end());
    return ratios;
}

// The median, over the rounds, of IN_row's time over its floor's in the same
// round: rounds interleave the cases, so a slow minute of the machine counts
// on both sides of each ratio.
double paired_ratio_to(const row& IN_row, const row& IN_floor)
{
    const std::vector<double> ratios = paired_ratios(IN_row, IN_floor);
    return ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

// The same for the processor time of each run (user and system).
double paired_cpu_ratio_to(const row& IN_row, const row& IN_floor)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < IN_row.runs.size() && i < IN_floor.runs.size(); ++i)
        if (IN_floor.runs[i].cpu > 0)
            ratios.push_back(IN_row.runs[i].cpu / IN_floor.runs[i].cpu);
    std::sort(ratios.begin(), ratios.end());
    return ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

// The same, over the floor the row names.
double paired_ratio(const row& IN_row)
{
    return paired_ratio_to(IN_row, find(IN_row.workload, IN_row.floor));
}

std::function<void(const measure&)> no_match_check(const workload_dir& IN_w)
{
    return [&IN_w](const measure& IN_m) {
        if (report_counts(IN_m.out) != std::make_pair(0L, 0L))
            die(IN_w.name + ": a rename that matches nothing changed something");
    };
}

// Checks that the floor of a rename read every candidate whole and wrote as
// many fields as the rename does; its writes are then stored, untimed.
std::function<void(const measure&)> rewrite_check(const workload_dir& IN_w)
{
    return [&IN_w](const measure& IN_m) {
        unsigned long long files = 0, bytes = 0, fields = 0, want_files = 0, want_bytes = 0;
        for (const planned_file& f : IN_w.plan.files)
            if (f.candidate)
                ++want_files, want_bytes += f.size;
        if (std::sscanf(IN_m.out.c_str(), "%llu files, %llu bytes, %llu fields", &files, &bytes, &fields) !=
                3 ||
            files != want_files || bytes != want_bytes || fields != IN_w.plan.fields_with_bank)
            die(IN_w.name + ": the floor of a rename read or wrote other than the plan says: " + IN_m.out);
        sync(); // no write-back of these writes during the next timed run
    };
}

std::function<void(const measure&)> survey_check(const workload_dir& IN_w, long IN_candidates)
{
    return [&IN_w, IN_candidates](const measure& IN_m) {
        survey_counts c = survey_summary(IN_m.out, "PIANO");
        if (c.name_fields != static_cast<long>(IN_w.plan.fields_with_bank) ||
            c.name_files != static_cast<long>(IN_w.plan.files_with_bank) ||
            c.fields != static_cast<long>(IN_w.plan.fields) || c.read != IN_candidates)
            die(IN_w.name + ": survey counts differ from the plan");
    };
}

// ripgrep counting the records of the renamed bank in the candidates, on one
// thread or its default.
std::vector<std::string> rg_command(bool IN_one)
{
    std::vector<std::string> argv = {"rg"};
    if (IN_one)
        argv.push_back("-j1");
    for (const char* a :
         {"--no-config", "-a", "-E", "none", "-c", "--count-matches", "--no-ignore", "--hidden", "-g", "*afp",
          "-g", "*afi", "-e", "(?-u:oVulem\\x003\\x00{8}IPNA\\x00O\\x00{10})", "."})
        argv.push_back(a);
    return argv;
}

std::function<void(const measure&)> rg_check(const workload_dir& IN_w)
{
    return [&IN_w](const measure& IN_m) {
        if (rg_count(IN_m.out) != static_cast<long>(IN_w.plan.fields_with_bank))
            die("rg counted other matches than the plan");
    };
}

void print_table()
{
    std::printf(
        "\n| workload | case | median wall (ms) | min | max | user+sys (ms) | peak RSS (MiB) | floor | "
        "ratio to it |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---|---:|\n");
    for (const row& r : g_rows) {
        std::vector<double> w, c;
        long rss = 0;
        for (const measure& m : r.runs) {
            w.push_back(m.wall * 1e3);
            c.push_back(m.cpu * 1e3);
            rss = std::max(rss, m.rss_kib);
        }
        std::sort(w.begin(), w.end());
        std::sort(c.begin(), c.end());
        std::printf("| %s | %s | %.1f | %.1f | %.1f | %.1f | %.1f | %s | %.2f |\n", r.workload.c_str(),
                    r.name.c_str(), w[w.size() / 2], w.front(), w.back(), c[c.size() / 2],
                    static_cast<double>(rss) / 1024.0, r.floor == r.name ? "" : r.floor.c_str(),
                    paired_ratio(r));
    }
}

std::vector<std::string> g_verdicts;
void target(bool IN_met, const std::string& IN_what)
{
    g_verdicts.push_back(std::string(IN_met ? "met    " : "MISSED ") + IN_what);
}

const row& find(const std::string& IN_workload, const std::string& IN_name)
{
    for (const row& r : g_rows)
        if (r.workload == IN_workload && r.name == IN_name)
            return r;
    die("no row " + IN_workload + " " + IN_name);
}

bool have(const char* IN_program)
{
    return run({"sh", "-c", std::string("command -v ") + IN_program + " >/dev/null"}, ".").status == 0;
}

// The first IN_n processors this runner may use, as taskset takes them.
std::string first_cpus(int IN_n)
{
    cpu_set_t set;
    std::string list;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return "0";
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < IN_n; ++cpu)
        if (CPU_ISSET(static_cast<std::size_t>(cpu), &set)) {
            list += (taken++ ? "," : "") + std::to_string(cpu);
        }
    return list;
}

int cpus_here()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// IN_argv run on the first IN_n processors only.
std::vector<std::string> on_cpus(int IN_n, std::vector<std::string> IN_argv)
{
    IN_argv.insert(IN_argv.begin(), {"taskset", "-c", first_cpus(IN_n)});
    return IN_argv;
}

// The models of slow media the slow workload runs: the three named ones, then
// a family drawn from a fixed seed. Most serve one request at a time, each at
// a cost, with a cost per metadata request and one per jump (sometimes more
// the further it goes, sometimes after every metadata request too); the
// others serve several at once.
std::vector<std::string> slow_family()
{
    std::vector<std::string> out = {"stick", "parallel", "disk"};
    std::mt19937_64 rng(2026);
    auto pick = [&rng](long IN_lo, long IN_hi) {
        return IN_lo + static_cast<long>(rng() % static_cast<std::uint64_t>(IN_hi - IN_lo + 1));
    };
    for (int i = 0; i < 6; ++i) {
        const bool one = i < 4;
        const long at = one ? 1 : 2L << pick(0, 3);
        const long data = pick(50, one ? 600 : 2000), jump = one ? pick(500, 8000) : pick(0, 1000);
        const long meta = pick(50, 1500), mbps = pick(15, 150);
        const long moves = one ? pick(0, 1) : 0, far = one ? pick(0, 1) : 0;
        out.push_back("custom:" + std::to_string(at) + ":" + std::to_string(data) + ":" +
                      std::to_string(jump) + ":" + std::to_string(meta) + ":" + std::to_string(mbps) + ":" +
                      std::to_string(moves) + ":" + std::to_string(far));
    }
    return out;
}

// Empties the page cache (as root, where the system allows it), so that the
// next run reads from storage.
bool drop_caches()
{
    sync();
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, "3", 1) == 1;
    close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    // The warm tree takes a fraction of a second a round, and on a shared
    // machine one round can be 10-15% off: more rounds there steady its
    // paired ratios, unless --runs says otherwise.
    int tree_runs = 11;
    std::string work = "bench-work";
    std::string cold_dir; // on storage (not tmpfs), for the cold runs
    // Another build of vlq, run beside this one on the tree, the cold tree
    // and the small files: a change's before and after, in one run.
    std::string before_vlq;
    std::vector<std::string> models;
    std::vector<std::string> workloads;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = tree_runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc)
            work = argv[++i];
        else if (std::strcmp(argv[i], "--cold") == 0 && i + 1 < argc)
            cold_dir = argv[++i];
        else if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc)
            before_vlq = argv[++i];
        else if (std::strcmp(argv[i], "--models") == 0 && i + 1 < argc) {
            const std::string list = argv[++i];
            for (std::size_t at = 0; at <= list.size();) {
                std::size_t comma = list.find(',', at);
                if (comma == std::string::npos)
                    comma = list.size();
                models.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else
            workloads.push_back(argv[i]);
    }
    if (workloads.empty())
        workloads = {"tree", "big", "dense", "cold", "scale", "small", "slow"};
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        die("cannot find own folder");
    self[n] = '\0';
    g_bin = std::string(self).substr(0, std::string(self).rfind('/'));
    char real[PATH_MAX];
    run({"mkdir", "-p", work}, ".");
    if (realpath(work.c_str(), real) == nullptr)
        die("cannot use " + work);
    work = real;
    if (!cold_dir.empty()) {
        run({"mkdir", "-p", cold_dir}, ".");
        if (realpath(cold_dir.c_str(), real) == nullptr)
            die("cannot use " + cold_dir);
        cold_dir = real;
    }
    if (!before_vlq.empty()) {
        if (realpath(before_vlq.c_str(), real) == nullptr)
            die("cannot use " + before_vlq);
        before_vlq = real;
    }
    // The peak memory of every run of vlq, whatever the workload.
    std::printf("vlq_bench: %d processors here\n", cpus_here());

    for (const std::string& name : workloads) {
        if (name == "tree" || name == "cold") {
            // cold: the tree on the storage of --cold DIR, the page cache
            // dropped before every run.
            const bool cold = name == "cold";
            if (cold && (cold_dir.empty() || !drop_caches())) {
                std::printf("cold: skipped (%s)\n", cold_dir.empty()
                                                        ? "no --cold DIR given"
                                                        : "the page cache cannot be dropped here");
                continue;
            }
            workload_dir w = make_workload(cold ? cold_dir : work, "tree", 20000, name);
            std::function<void()> before = cold ? std::function<void()>([] { drop_caches(); }) : nullptr;
            const std::vector<std::string> rename = {bin("vlq"), "PIANO", "GRAND"};
            // The floors on the cores each case is given: as many threads as
            // processors while the tree is in memory; on storage, as many
            // reads in flight as it takes the medium to be busy.
            const int all_threads = cold ? 64 : cpus_here(), two_threads = cold ? 16 : 2;
            const std::string floor_all =
                "readfloor, all cores (" + std::to_string(all_threads) + " threads)";
            const std::string floor_two = "readfloor, 2 cores (" + std::to_string(two_threads) + " threads)";
            std::vector<bench_case> cases = {
                {"readfloor", {bin("vlq_readfloor")}, w.dir, nullptr, before},
                {floor_all,
                 {bin("vlq_readfloor"), "-j", std::to_string(all_threads)},
                 w.dir,
                 nullptr,
                 before,
                 floor_all},
                {floor_two, on_cpus(2, {bin("vlq_readfloor"), "-j", std::to_string(two_threads)}), w.dir,
                 nullptr, before, floor_two},
                {"vlq, all cores", rename, w.dir, renamed_check(w, false, true), before, floor_all},
                {"vlq, 2 cores", on_cpus(2, rename), w.dir, renamed_check(w, false, true), before, floor_two},
            };
            if (!before_vlq.empty()) {
                const std::vector<std::string> old = {before_vlq, "PIANO", "GRAND"};
                cases.push_back(
                    {"vlq before, all cores", old, w.dir, renamed_check(w, false, true), before, floor_all});
                cases.push_back({"vlq before, 2 cores", on_cpus(2, old), w.dir, renamed_check(w, false, true),
                                 before, floor_two});
            }
            long candidates = 0;
            for (const planned_file& f : w.plan.files)
                candidates += f.candidate ? 1 : 0;
            if (!cold) {
                // Pinned to the core vlq is given: a thread free to move
                // finds whichever core the other tenants leave quiet.
                const std::string floor_one = "readfloor, 1 core";
                cases.push_back(
                    {floor_one, on_cpus(1, {bin("vlq_readfloor")}), w.dir, nullptr, nullptr, floor_one});
                cases.push_back({"vlq, 1 core", on_cpus(1, rename), w.dir, renamed_check(w, false, true),
                                 nullptr, floor_one});
                cases.push_back({"literal",
                                 {bin("vlq_literal"), "PIANO", "GRAND"},
                                 w.dir,
                                 renamed_check(w, false, true)});
                cases.push_back({"vlq, no match",
                                 {bin("vlq"), "NOSUCHBANK", "GRAND"},
                                 w.dir,
                                 no_match_check(w),
                                 nullptr,
                                 floor_all});
                cases.push_back({"vlq -LIST",
                                 {bin("vlq"), "-LIST"},
                                 w.dir,
                                 survey_check(w, candidates),
                                 nullptr,
                                 floor_all});
                // The floor with what the tool's own rules add to it: every
                // candidate opened for writing as well, and searched; and the
                // floor of a rename, which writes the fields found too.
                auto on_each_count = [&](const std::string& IN_label, const std::vector<std::string>& IN_argv,
                                         const std::function<void(const measure&)>& IN_check) {
                    std::vector<std::string> two = IN_argv, all = IN_argv;
                    two.insert(two.end(), {"-j", "2"});
                    all.insert(all.end(), {"-j", std::to_string(all_threads)});
                    cases.push_back(
                        {IN_label + ", 1 core", on_cpus(1, IN_argv), w.dir, IN_check, nullptr, floor_one});
                    cases.push_back(
                        {IN_label + ", 2 cores", on_cpus(2, two), w.dir, IN_check, nullptr, floor_two});
                    cases.push_back({IN_label + ", all cores", all, w.dir, IN_check, nullptr, floor_all});
                };
                on_each_count("readfloor -w -s", {bin("vlq_readfloor"), "-w", "-s"}, nullptr);
                on_each_count("readfloor -r", {bin("vlq_readfloor"), "-r", "PIANO"}, rewrite_check(w));
                // The same with the walk's shape: one thread lists, the others
                // read what it hands on.
                for (const bool two_cores : {true, false}) {
                    const std::vector<std::string> shaped = {bin("vlq_readfloor"),
                                                             "-w",
                                                             "-s",
                                                             "-L",
                                                             "-j",
                                                             std::to_string(two_cores ? 2 : all_threads)};
                    cases.push_back(
                        {std::string("readfloor -w -s -L, ") + (two_cores ? "2 cores" : "all cores"),
                         two_cores ? on_cpus(2, shaped) : shaped, w.dir, nullptr, nullptr,
                         two_cores ? floor_two : floor_all});
                }
            }
            const bool rg = have("rg");
            if (rg) {
                if (!cold)
                    cases.push_back({"rg -j1 (count only)", rg_command(true), w.dir, rg_check(w)});
                cases.push_back({"rg, default threads (count only)", rg_command(false), w.dir, rg_check(w),
                                 before, floor_all});
            }
            run_cases(name, cases, cold ? runs : tree_runs);
            double floor = find(name, "readfloor").median_wall();
            double all = find(name, "vlq, all cores").median_wall(),
                   two = find(name, "vlq, 2 cores").median_wall();
            const double all_ratio = paired_ratio(find(name, "vlq, all cores")),
                         two_ratio = paired_ratio(find(name, "vlq, 2 cores"));
            target(all_ratio <= 1.10, name + ": vlq on all cores within 1.10x the read floor on all cores");
            target(two_ratio <= (cold ? 1.15 : 1.10), name + ": vlq on 2 cores within " +
                                                          (cold ? "1.15" : "1.10") +
                                                          "x the read floor on 2 cores");
            if (!cold)
                target(paired_ratio(find(name, "vlq, 1 core")) <= 1.10,
                       "tree: vlq on 1 core within 1.10x the one-thread read floor on that core");
            // How far the rounds spread: on a shared machine a verdict whose
            // quartiles straddle its target says more of the machine than of
            // the tool.
            for (const char* cores : {"all cores", "2 cores", "1 core"}) {
                if (cold && std::strcmp(cores, "1 core") == 0)
                    continue;
                const row& r = find(name, std::string("vlq, ") + cores);
                const std::vector<double> ratios = paired_ratios(r, find(name, r.floor));
                if (!ratios.empty())
                    std::printf(
                        "%s, %s: the rounds' ratios to the floor from %.2f to %.2f, quartiles %.2f and "
                        "%.2f\n",
                        name.c_str(), cores, ratios.front(), ratios.back(), ratios[ratios.size() / 4],
                        ratios[3 * ratios.size() / 4]);
            }
            if (cold) {
                target(all <= 0.40 * floor, "cold tree: vlq on all cores within 0.40x readfloor");
                target(two <= 0.55 * floor, "cold tree: vlq on 2 cores within 0.55x readfloor");
            } else {
                // Where the time beyond the floor goes: the tool's rules, or
                // its walk, queue and report.
                for (const char* cores : {"1 core", "2 cores", "all cores"}) {
                    const row& rules = find(name, std::string("readfloor -w -s, ") + cores);
                    const row& rewrite = find(name, std::string("readfloor -r, ") + cores);
                    std::printf(
                        "tree, %s: open for writing and search %.2fx the read floor, and write the fields "
                        "found %.2fx; the rename %.2fx that\n",
                        cores, paired_ratio(rules), paired_ratio(rewrite),
                        paired_ratio_to(find(name, std::string("vlq, ") + cores), rewrite));
                }
                // In processor time only: three threads on two cores, its
                // readers wait for batches whenever the one thread that lists
                // is off its processor, so its wall time is no floor.
                for (const char* cores : {"2 cores", "all cores"}) {
                    const row& shaped = find(name, std::string("readfloor -w -s -L, ") + cores);
                    std::printf(
                        "tree, %s: open for writing and search with one thread listing, as the walk "
                        "does, %.2fx the processor time of the same without it; the rename %.2fx "
                        "theirs\n",
                        cores,
                        paired_cpu_ratio_to(shaped, find(name, std::string("readfloor -w -s, ") + cores)),
                        paired_cpu_ratio_to(find(name, std::string("vlq, ") + cores), shaped));
                }
                std::printf(
                    "tree, all cores: the rename that matches nothing %.2fx the open for writing and "
                    "search\n",
                    paired_ratio_to(find(name, "vlq, no match"), find(name, "readfloor -w -s, all cores")));
                double no_match = find(name, "vlq, no match").median_wall();
                double list = find(name, "vlq -LIST").median_wall();
                std::printf(
                    "tree: vlq -LIST %.1f ms, rename matching nothing %.1f ms (medians): ratio %.3f\n",
                    list * 1e3, no_match * 1e3, list / no_match);
                target(list <= 1.05 * no_match,
                       "tree: vlq -LIST within 1.05x the rename that matches nothing");
                target(all <= 0.40 * floor, "tree: vlq on all cores within 0.40x readfloor");
                target(two <= 0.90 * floor, "tree: vlq on 2 cores within 0.90x readfloor");
                target(find(name, "vlq, 1 core").median_wall() <= 1.20 * floor,
                       "tree: vlq on 1 core within 1.20x readfloor");
                if (rg)
                    target(find(name, "vlq, 1 core").median_wall() <
                               find(name, "rg -j1 (count only)").median_wall(),
                           "tree: vlq on 1 core below rg -j1");
            }
            if (rg)
                target(all < find(name, "rg, default threads (count only)").median_wall(),
                       std::string(cold ? "cold tree" : "tree") +
                           ": vlq on all cores below rg, default threads");
        } else if (name.compare(0, 5, "small") == 0 || name.compare(0, 10, "cold-small") == 0) {
            // small, or small:N for N files (a million on request); cold-small
            // (cold-small:N): the same on the storage of --cold DIR, the page
            // cache dropped before every run.
            const bool cold = name[0] == 'c';
            const std::size_t named = cold ? 10 : 5;
            const std::size_t files =
                name.size() > named + 1 ? std::strtoul(name.c_str() + named + 1, nullptr, 10) : 200000;
            const std::string label = (cold ? "cold-small-" : "small-") + std::to_string(files);
            if (cold && (cold_dir.empty() || !drop_caches())) {
                std::printf("%s: skipped (%s)\n", label.c_str(),
                            cold_dir.empty() ? "no --cold DIR given"
                                             : "the page cache cannot be dropped here");
                continue;
            }
            workload_dir w = make_workload(cold ? cold_dir : work, "small", files, label);
            std::function<void()> before = cold ? std::function<void()>([] { drop_caches(); }) : nullptr;
            const std::string threads = cold ? "64" : std::to_string(cpus_here());
            const std::string floor_all = "readfloor, all cores (" + threads + " threads)";
            std::vector<bench_case> cases = {
                {floor_all, {bin("vlq_readfloor"), "-j", threads}, w.dir, nullptr, before, floor_all},
                {"vlq, all cores",
                 {bin("vlq"), "PIANO", "GRAND"},
                 w.dir,
                 renamed_check(w, false, true),
                 before,
                 floor_all},
            };
            if (!cold)
                cases.push_back(
                    {"vlq -LIST", {bin("vlq"), "-LIST"}, w.dir, survey_check(w, static_cast<long>(files))});
            if (!before_vlq.empty())
                cases.push_back({"vlq before, all cores",
                                 {before_vlq, "PIANO", "GRAND"},
                                 w.dir,
                                 renamed_check(w, false, true),
                                 before,
                                 floor_all});
            const bool rg = have("rg");
            if (rg)
                cases.push_back({"rg, default threads (count only)", rg_command(false), w.dir, rg_check(w),
                                 before, floor_all});
            run_cases(label, cases, runs);
            target(paired_ratio(find(label, "vlq, all cores")) <= 1.10,
                   label + ": vlq on all cores within 1.10x the read floor on all cores");
            if (!cold)
                target(paired_ratio(find(label, "vlq -LIST")) <= 1.10,
                       label + ": vlq -LIST within 1.10x the read floor on all cores");
            if (rg)
                target(find(label, "vlq, all cores").median_wall() <
                           find(label, "rg, default threads (count only)").median_wall(),
                       label + ": vlq on all cores below rg, default threads");
        } else if (name == "slow") {
            // The tree on models of slow media (vlq_slowfs), each case beside
            // both floors measured there.
            if (!have("fusermount3") || access(bin("vlq_slowfs").c_str(), X_OK) != 0) {
                std::printf("slow: skipped (no vlq_slowfs or no fusermount3 here)\n");
                continue;
            }
            workload_dir w = make_workload(work, "tree", 2000, "slow-backing");
            const std::string mnt = work + "/slow-mnt";
            run({"mkdir", "-p", mnt}, ".");
            if (models.empty())
                models = slow_family();
            for (std::size_t m = 0; m < models.size(); ++m) {
                const char* model = models[m].c_str();
                const bool named = models[m].compare(0, 7, "custom:") != 0;
                const std::string label = named ? "slow-" + models[m] : "slow-f" + std::to_string(m);
                if (!named)
                    std::printf("%s: %s\n", label.c_str(), model);
                pid_t fs = fork();
                if (fs == 0) {
                    execl(bin("vlq_slowfs").c_str(), "vlq_slowfs", model, w.dir.c_str(), mnt.c_str(),
                          static_cast<char*>(nullptr));
                    _exit(127);
                }
                if (!mounted(mnt))
                    die("vlq_slowfs did not mount " + mnt);
                // The checks and the renaming back run on the folder behind
                // the model: untimed, they need not be slow.
                const std::string floor_all =
                    "readfloor, all cores (" + std::to_string(cpus_here()) + " threads)";
                std::vector<bench_case> cases = {
                    {"readfloor, 1 thread", {bin("vlq_readfloor")}, mnt, nullptr},
                    {floor_all,
                     {bin("vlq_readfloor"), "-j", std::to_string(cpus_here())},
                     mnt,
                     nullptr,
                     nullptr,
                     floor_all},
                    // The least a rename does there: the reads, and one
                    // write for each field it changes.
                    {"readfloor -r, 1 thread", {bin("vlq_readfloor"), "-r", "PIANO"}, mnt, rewrite_check(w)},
                    {"readfloor -r, all cores",
                     {bin("vlq_readfloor"), "-r", "PIANO", "-j", std::to_string(cpus_here())},
                     mnt,
                     rewrite_check(w)},
                    {"vlq, no match, default", {bin("vlq"), "NOSUCHBANK", "GRAND"}, mnt, no_match_check(w)},
                    {"vlq, rename, default",
                     {bin("vlq"), "PIANO", "GRAND"},
                     mnt,
                     renamed_check(w, false, true)},
                    {"vlq, no match, 2 cores", on_cpus(2, {bin("vlq"), "NOSUCHBANK", "GRAND"}), mnt,
                     no_match_check(w)},
                    {"vlq, rename, 2 cores", on_cpus(2, {bin("vlq"), "PIANO", "GRAND"}), mnt,
                     renamed_check(w, false, true)},
                    {"vlq, rename, 1 core", on_cpus(1, {bin("vlq"), "PIANO", "GRAND"}), mnt,
                     renamed_check(w, false, true)},
                };
                if (have("rg"))
                    cases.push_back(
                        {"rg, default threads (count only)", rg_command(false), mnt, rg_check(w)});
                run_cases(label, cases, std::min(runs, 2));
                run({"fusermount3", "-u", mnt}, ".");
                int status = 0;
                waitpid(fs, &status, 0);
                // Each default run against the better of the two floors.
                const double one = find(label, "readfloor, 1 thread").median_wall();
                const double many = find(label, floor_all).median_wall();
                const double better = std::min(one, many);
                for (const char* c : {"vlq, no match, default", "vlq, rename, default",
                                      "vlq, no match, 2 cores", "vlq, rename, 2 cores"}) {
                    const double t = find(label, c).median_wall();
                    std::printf(
                        "%s: %s %.2f s, floors %.2f s (1 thread) and %.2f s (all cores): %.2fx the better\n",
                        label.c_str(), c, t, one, many, t / better);
                    // On two cores the better floor may be out of reach where
                    // the medium serves many reads at once: shown, not held.
                    if (std::strstr(c, "default") != nullptr)
                        target(t <= 1.10 * better, label + ": " + c + " within 1.10x the better floor");
                }
                // A rename writes what the read floor does not: against the
                // least a rename does, beside the read floor's ratio above.
                const double rewrite_one = find(label, "readfloor -r, 1 thread").median_wall();
                const double rewrite_many = find(label, "readfloor -r, all cores").median_wall();
                for (const char* c : {"vlq, rename, default", "vlq, rename, 2 cores"}) {
                    const double t = find(label, c).median_wall();
                    std::printf("%s: %s %.2f s, floors of a rename %.2f s (1 thread) and %.2f s (all cores): "
                                "%.2fx the better\n",
                                label.c_str(), c, t, rewrite_one, rewrite_many,
                                t / std::min(rewrite_one, rewrite_many));
                }
            }
        } else if (name == "big") {
            workload_dir w = make_workload(work, "big", 0, "big");
            const std::vector<std::string> rename = {bin("vlq"), "PIANO", "GRAND"};
            const std::string floor_all =
                "readfloor, all cores (" + std::to_string(cpus_here()) + " threads)";
            std::vector<bench_case> cases = {
                {"readfloor (1 MiB chunks)", {bin("vlq_readfloor")}, w.dir, nullptr},
                {floor_all,
                 {bin("vlq_readfloor"), "-j", std::to_string(cpus_here())},
                 w.dir,
                 nullptr,
                 nullptr,
                 floor_all},
                {"vlq, all cores", rename, w.dir, renamed_check(w, false, true), nullptr, floor_all},
                {"vlq, 2 cores", on_cpus(2, rename), w.dir, renamed_check(w, false, true)},
                {"literal", {bin("vlq_literal"), "PIANO", "GRAND"}, w.dir, renamed_check(w, false, true)},
            };
            run_cases("big", cases, runs);
            const double floor = find("big", "readfloor (1 MiB chunks)").median_wall();
            target(find("big", "vlq, all cores").median_wall() <= 0.35 * floor,
                   "big: vlq on all cores within 0.35x chunked readfloor");
            target(find("big", "vlq, 2 cores").median_wall() <= 0.80 * floor,
                   "big: vlq on 2 cores within 0.80x chunked readfloor");
            target(paired_ratio(find("big", "vlq, all cores")) <= 1.00,
                   "big: vlq on all cores within 1.00x the read floor on all cores");
        } else if (name == "dense") {
            workload_dir w = make_workload(work, "dense", 0, "dense");
            const std::string file = w.dir + "/" + w.plan.files[0].rel;
            const std::vector<std::string> all = {bin("vlq"), "-ALL", "GRAND"};
            std::vector<bench_case> cases = {
                {"write floor (one pwrite per field)",
                 {bin("vlq_writefloor"), file, "16", "32", std::to_string(w.plan.fields)},
                 w.dir,
                 renamed_check(w, true, false)},
                {"vlq -ALL, all cores", all, w.dir, renamed_check(w, true, true)},
                {"vlq -ALL, 2 cores", on_cpus(2, all), w.dir, renamed_check(w, true, true)},
                {"vlq -ALL, 1 core", on_cpus(1, all), w.dir, renamed_check(w, true, true)},
                {"literal -ALL", {bin("vlq_literal"), "-ALL", "GRAND"}, w.dir, renamed_check(w, true, true)},
            };
            run_cases("dense", cases, runs);
            double floor = find("dense", "write floor (one pwrite per field)").median_wall();
            for (const char* c : {"vlq -ALL, all cores", "vlq -ALL, 2 cores", "vlq -ALL, 1 core"})
                target(find("dense", c).median_wall() <= 1.10 * floor,
                       std::string("dense: ") + c + " within 1.10x the write floor");
        } else if (name == "scale") {
            // The start-up of the process (usage text, no walk) is timed too, so
            // that a fixed cost is not read as a cost per file.
            std::vector<bench_case> start = {{"vlq start-up (usage text)", {bin("vlq")}, work, nullptr}};
            double startup = run_cases("scale-start", start, runs).median_wall();
            std::vector<double> per_file, floor_per_file;
            const std::size_t sizes[] = {1000, 10000, 100000};
            for (std::size_t files : sizes) {
                std::string label = "scale-" + std::to_string(files);
                workload_dir w = make_workload(work, "tree", files, label);
                std::vector<bench_case> cases = {
                    {"readfloor", {bin("vlq_readfloor")}, w.dir, nullptr},
                    {"vlq, 1 core", on_cpus(1, {bin("vlq"), "PIANO", "GRAND"}), w.dir,
                     renamed_check(w, false, true)},
                };
                run_cases(label, cases, runs);
                per_file.push_back((find(label, "vlq, 1 core").median_wall() - startup) /
                                   static_cast<double>(files));
                floor_per_file.push_back((find(label, "readfloor").median_wall() - startup) /
                                         static_cast<double>(files));
            }
            for (std::size_t i = 0; i < 3; ++i)
                std::printf("scale: %zu files: vlq %.2f us per file, readfloor %.2f us per file (start-up of "
                            "%.2f ms taken off)\n",
                            sizes[i], per_file[i] * 1e6, floor_per_file[i] * 1e6, startup * 1e3);
            double lo = *std::min_element(per_file.begin(), per_file.end());
            double hi = *std::max_element(per_file.begin(), per_file.end());
            target(lo >= 0.75 * per_file[0] && hi <= 1.25 * per_file[0],
                   "scale: vlq time per file within +-25% from 1k to 100k files");
        } else {
            die("unknown workload " + name);
        }
    }
    long vlq_peak = 0;
    for (const row& r : g_rows)
        if (r.name.compare(0, 3, "vlq") == 0 && r.name.compare(0, 9, "vlq start") != 0)
            for (const measure& m : r.runs)
                vlq_peak = std::max(vlq_peak, m.rss_kib);
    target(vlq_peak < 32 * 1024,
           "every workload: vlq peak RSS under 32 MiB (" + std::to_string(vlq_peak / 1024) + " MiB)");
    print_table();
    std::printf("\n");
    for (const std::string& v : g_verdicts)
        std::printf("%s\n", v.c_str());
    return 0;
}
