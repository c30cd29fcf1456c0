// Temporary trees of synthetic files, and runs of the built vlq binary in them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The volume field as it lies in a file, written out byte by byte. Inline, so
// that it is ready for the constants of any file that includes this header.
inline const std::string k_volume("oVulem\0"
                                  "3\0\0\0\0\0\0\0\0",
                                  16);

// The separator the tool puts between the components of the paths it prints.
#ifdef _WIN32
constexpr char k_sep = '\\';
#else
constexpr char k_sep = '/';
#endif

// IN_len bytes of IN_stored (already in stored order), zero-filled to 16.
std::string field(const char* IN_stored, std::size_t IN_len);

// A 32-byte record: the volume field, then the bank name field IN_name.
std::string record(const std::string& IN_name);

// The bank names the tests rename, as fields in stored order.
inline const std::string k_piano = field("IPNA\0O", 6);
inline const std::string k_grand = field("RGNA\0D", 6);

// Lines of the report: the top directory's header, another directory's header,
// and the closing count of changed files.
inline const std::string k_top = "\nDirectory : . \n";
std::string dir_line(const std::string& IN_path);
std::string total(int IN_files);

// A directory under the system's temporary folder, removed with all it holds.
// Relative paths below may be of any length; missing parent directories are made.
class temp_tree {
  public:
    temp_tree();
    ~temp_tree();
    temp_tree(const temp_tree&) = delete;
    temp_tree& operator=(const temp_tree&) = delete;

    // The absolute path of the tree, links resolved, as the tool prints it.
    const std::string& root() const { return root_; }
    // The full path of IN_rel (components joined by '/') as the tool prints it.
    std::string full(const std::string& IN_rel) const;

    void write(const std::string& IN_rel, const std::string& IN_bytes) const;
    std::string read(const std::string& IN_rel) const;
    void mkdir(const std::string& IN_rel) const;
    void symlink(const std::string& IN_target, const std::string& IN_rel) const;
    // Gives the file IN_target (relative to the tree) the further name IN_rel.
    void hardlink(const std::string& IN_target, const std::string& IN_rel) const;
    void mkfifo(const std::string& IN_rel) const;
    void chmod(const std::string& IN_rel, unsigned IN_mode) const;
    // True when this process can open IN_rel for writing.
    bool opens_for_writing(const std::string& IN_rel) const;
    // The modification time of IN_rel, in nanoseconds since 1970.
    long long modified(const std::string& IN_rel) const;
    // Sets the modification time of IN_rel to IN_seconds since 1970.
    void set_modified(const std::string& IN_rel, long long IN_seconds) const;

    // Hands the whole tree to the unprivileged user that runs the tool when the
    // tests run as root, so that permission bits are really enforced.
    void give_away() const;

    // The names in the directory IN_rel ("" for the top), in the order the
    // system lists them: the order of the tool's report. "." and ".." are left
    // out unless IN_dots is set; where they come depends on the filesystem.
    std::vector<std::string> listing(const std::string& IN_rel, bool IN_dots = false) const;

  private:
    std::string root_;
};

struct run_result {
    std::string out;        // all of standard output
    std::string err;        // all of standard error
    int status = -1;        // exit status, or -1 when the tool did not exit normally
    bool timed_out = false; // killed by the watchdog
    // Linux, with run_options::count_threads: the threads the tool had once
    // its report had filled the pipe and it had to wait; 0 when it ended first.
    // Under an emulator, the emulator's own threads are not counted.
    long threads = 0;
    // Peak resident memory of the run, in KiB: an upper bound, since it also
    // counts the pages of the test process that the child held before exec.
    long peak_rss_kib = 0;
    // POSIX: the processor time the run took (user and system, all its
    // threads) and the wall time from its start to its end, in seconds.
    double cpu_seconds = 0;
    double wall_seconds = 0;
};

// Where the tool's standard output goes.
enum class output_to {
    pipe,        // read by the test: run_result::out
    closed_pipe, // a pipe whose reader has gone before the tool writes
    full_device, // a device that takes nothing (POSIX: /dev/full)
    closed,      // no standard output at all (POSIX)
    // POSIX: a pseudo-terminal in raw mode, read by the test. Windows: a
    // console (see console_as); run_result::out is then what its screen
    // shows, as UTF-8, with its rows as lines.
    terminal,
    file, // a file, read back by the test (Windows)
};

// Windows: how the tool meets its console (out: terminal).
enum class console_as {
    shared,          // the console of the program that starts it, as from cmd or PowerShell
    own,             // a console of its own, as a double-click in Explorer gives it
    own_input_nul,   // the same, with standard input from NUL
    own_output_pipe, // the same, with standard output to a pipe, read before the screen
};

struct run_options {
    std::string rel;           // the directory of the tree to run in
    bool unprivileged = false; // as an unprivileged user when the tests run as root
    // NAME=VALUE settings added to the tool's environment; on Windows to the
    // test's own less CI, which a build server's setting would change.
    std::vector<std::string> env;
    output_to out = output_to::pipe;
    long descriptor_limit = 0; // POSIX: at most this many open files; 0: as inherited
    int cpus = 0;              // Linux: run on this many of the processors allowed; 0: all
    bool remove_dir = false;   // POSIX: IN_rel is removed after the tool is started in it
    unsigned code_page = 0;    // Windows, on a console: its output code page; 0: as it is
    long timeout_ms = 0;       // killed when still running after this long; 0: never
    // Linux: the tool starts with its three standard descriptors alone, in a
    // table of them with room for 64, as one that a shell script starts; by a
    // process that waits for it (a timeout kills that one, the tool with it).
    bool small_descriptor_table = false;
    // Linux: the report's pipe is made small and left unread until it is full,
    // then the tool's threads are counted (run_result::threads).
    bool count_threads = false;
    // Windows, on a console: whose console it is.
    console_as console = console_as::shared;
    // Windows, on a console of its own: X is pressed before the tool starts;
    // once the screen ends with this text and the tool still runs a second
    // later, Enter is released and Shift pressed alone, then, the tool still
    // running a second later, Q (see console_host.cpp). Empty: no key.
    std::string key_after;
};

// How many processors the tests may run the tool on.
int cpus_allowed();

#ifndef _WIN32
// How many processors the system has online, whatever this process may use.
int online_cpus();
#endif

// True when the tests and the tool they start run under an emulator of
// another processor (a cross build's tests).
bool under_emulator();

// True when the tests run under an emulator that lets one thread's
// sequentially consistent load of one place overtake its own earlier store
// to another, as another thread sees them: qemu-user on an x86 host does so
// with arm64's store-release and load-acquire, which arm64 itself keeps in
// order, as such atomics need. Found once, by trying; always false on the
// processor itself.
bool emulator_breaks_store_load_order();

// Runs the built tool with IN_args as IN_options say.
run_result run_vlq(const temp_tree& IN_tree, const std::vector<std::string>& IN_args,
                   const run_options& IN_options);

// Runs the built tool with IN_args in the directory IN_rel of IN_tree; with
// IN_unprivileged, as an unprivileged user when the tests run as root.
// IN_env holds NAME=VALUE settings added to the tool's environment.
run_result run_vlq(const temp_tree& IN_tree, const std::vector<std::string>& IN_args,
                   const std::string& IN_rel = "", bool IN_unprivileged = false,
                   const std::vector<std::string>& IN_env = {});

// Starts the built tool with IN_args in IN_tree and kills it with SIGKILL after
// IN_delay_us microseconds; its output goes to IN_out, or is discarded when
// that is null. IN_cpus as in run_options. Returns 1 when it was killed, 0
// when it had ended by itself before.
int run_vlq_killed(const temp_tree& IN_tree, const std::vector<std::string>& IN_args, long IN_delay_us,
                   std::string* IN_out = nullptr, int IN_cpus = 0);

// The banner and the echo of the names that start every run with two names.
std::string run_header(const std::string& IN_old, const std::string& IN_new);

// The banner and the line that start every survey.
inline const std::string k_survey_header =
    "vlq 1.0.0 - bank name replacer for program and multisample files\n\n"
    "\tListing bank names, no file is changed\n\n";

// The usage text, shown after the banner.
inline const std::string k_usage =
    "Replace, in program (.afp) and multisample (.afi) files, Old bank name by new bank name\n\n"
    "Usage : vlq.exe [Old bank name] [New bank name] [-Option]\n"
    "\n Options : \n    replace [Old bank name] by -ALL to patch all files\n"
    "    set -R as [-Option] to skip subdirectory search\n"
    "    give -LIST alone to list the bank names of all files, patching nothing\n";

// The end of a survey: the lines IN_names, one per name found, and the count
// of files read.
std::string survey_total(const std::vector<std::string>& IN_names, int IN_read);

// True when IN_actual is one of IN_allowed; the listing order within a
// directory is the platform's, so a tree may have several right reports.
::testing::AssertionResult is_one_of(const std::string& IN_actual,
                                     const std::vector<std::string>& IN_allowed);

// The reports a run may print when the entries of one directory are met in
// any order: IN_block gives, for each entry and whether an entry of the same
// group came before it, the lines printed for it.
std::vector<std::string> in_any_order(const std::vector<std::string>& IN_entries,
                                      const std::function<std::string(const std::string&, bool)>& IN_block);

#ifdef VLQ_FAULT_SHIM
// The settings that load the fault shim into the tool with the faults
// IN_faults (see fault_shim.cpp). Under AddressSanitizer, a frame used after
// its function returned is caught too.
inline std::vector<std::string> fault_env(const std::string& IN_faults)
{
    return {"LD_PRELOAD=" VLQ_FAULT_SHIM, "VLQ_FAULTS=" + IN_faults,
            "ASAN_OPTIONS=verify_asan_link_order=0:detect_stack_use_after_return=1"};
}
#endif

#ifndef _WIN32
// A filesystem mounted at the directory IN_rel of IN_tree while this lives,
// seen only by this test process and the tools it starts (it moves into a
// mount namespace of its own): a fresh tmpfs, or the tree's directory
// IN_bind_from shown again there. Mounting needs root; ok() says whether it
// was done, and why not in reason().
class test_mount {
  public:
    test_mount(const temp_tree& IN_tree, const std::string& IN_rel, const std::string& IN_bind_from = "");
    ~test_mount();
    test_mount(const test_mount&) = delete;
    test_mount& operator=(const test_mount&) = delete;

    bool ok() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }

  private:
    std::string path_, reason_;
};
#endif

#ifdef _WIN32
// The file IN_rel of IN_tree held open by the test as another program would
// hold it, sharing reading and writing: for reading, and with IN_write for
// writing too. Closed when it goes.
class held_file {
  public:
    held_file(const temp_tree& IN_tree, const std::string& IN_rel, bool IN_write);
    ~held_file();
    held_file(const held_file&) = delete;
    held_file& operator=(const held_file&) = delete;

  private:
    void* handle_;
};

// The tree shown as the network folder \\SERVER\SHARE through the drive
// mappings of the Wine prefix the tests run in; gone when this goes.
class wine_share {
  public:
    explicit wine_share(const temp_tree& IN_tree);
    ~wine_share();
    wine_share(const wine_share&) = delete;
    wine_share& operator=(const wine_share&) = delete;

    // The folder's path, such as \\VLQ42\SHARE; empty when not under Wine.
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string host_dir_;     // the host's directory that holds the mapping
    bool made_shares_ = false; // the folder of all such mappings was made for it
};
#endif
