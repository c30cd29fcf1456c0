// Temporary trees and runs of the tool on Windows. Paths below a tree are
// opened in the "\\?\" form, so that trees deeper than 260 characters work.
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <thread>
#include <windows.h>

namespace {

[[noreturn]] void fail(const std::string& IN_what)
{
    std::fprintf(stderr, "test support: %s: error %lu\n", IN_what.c_str(), GetLastError());
    std::abort();
}

std::wstring widen(const std::string& IN_text)
{
    if (IN_text.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, IN_text.data(), static_cast<int>(IN_text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, IN_text.data(), static_cast<int>(IN_text.size()), &out[0], n);
    return out;
}

std::string narrow(const std::wstring& IN_text)
{
    if (IN_text.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, IN_text.data(), static_cast<int>(IN_text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, IN_text.data(), static_cast<int>(IN_text.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

std::wstring long_path(const std::string& IN_full)
{
    return L"\\\\?\\" + widen(IN_full);
}

// The build gives the paths of its programs as the host sees them; Wine
// shows the host's root as drive Z:.
std::wstring program_path(std::string IN_path)
{
    if (!IN_path.empty() && IN_path[0] == '/')
        IN_path = "Z:" + IN_path;
    for (char& c : IN_path)
        if (c == '/')
            c = '\\';
    return widen(IN_path);
}

void make_parents(const std::string& IN_root, const std::string& IN_rel)
{
    std::string path = IN_root;
    for (std::size_t at = IN_rel.find('/'); at != std::string::npos; at = IN_rel.find('/', at + 1)) {
        path = IN_root + '\\' + IN_rel.substr(0, at);
        for (char& c : path)
            if (c == '/')
                c = '\\';
        CreateDirectoryW(long_path(path).c_str(), nullptr);
    }
}

void remove_all(const std::wstring& IN_path)
{
    DWORD attributes = GetFileAttributesW(IN_path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    SetFileAttributesW(IN_path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(IN_path.c_str());
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((IN_path + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = data.cFileName;
                if (name != L"." && name != L"..")
                    remove_all(IN_path + L"\\" + name);
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
    }
    RemoveDirectoryW(IN_path.c_str());
}

// Quotes one argument so that the child's command-line parser gives it back whole.
std::wstring quoted(const std::wstring& IN_arg)
{
    if (!IN_arg.empty() && IN_arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return IN_arg;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : IN_arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, L'\\');
    return out + L"\"";
}

struct child {
    PROCESS_INFORMATION process{};
    HANDLE out = nullptr, err = nullptr;
};

// Where start sends the tool's standard output, when the test reads it.
struct child_output {
    bool gone_reader = false;              // no one reads it
    bool console = false;                  // a console, its screen read back
    console_as whose = console_as::shared; // that console's
    unsigned code_page = 0;                // the console's output code page; 0: as it is
    std::string key_after;                 // see run_options
    HANDLE file = nullptr;                 // this file instead of a pipe
};

// The environment block for the tool: this process's environment less CI
// (names are compared regardless of case, as Windows does), with IN_env
// set over it, sorted by name as Windows keeps it.
std::wstring environment(const std::vector<std::string>& IN_env)
{
    std::vector<std::wstring> settings;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1)
        settings.push_back(p);
    FreeEnvironmentStringsW(block);
    // A leading '=' belongs to the entry, not to its name.
    const auto name = [](const std::wstring& IN_setting) {
        return IN_setting.substr(0, IN_setting.find(L'=', 1));
    };
    const auto drop = [&](const std::wstring& IN_name) {
        settings.erase(std::remove_if(settings.begin(), settings.end(),
                                      [&](const std::wstring& IN_setting) {
                                          return _wcsicmp(name(IN_setting).c_str(), IN_name.c_str()) == 0;
                                      }),
                       settings.end());
    };
    drop(L"CI");
    for (const std::string& e : IN_env) {
        drop(name(widen(e)));
        settings.push_back(widen(e));
    }
    std::sort(settings.begin(), settings.end(), [&](const std::wstring& IN_a, const std::wstring& IN_b) {
        return _wcsicmp(name(IN_a).c_str(), name(IN_b).c_str()) < 0;
    });
    std::wstring out;
    for (const std::wstring& setting : settings)
        out += setting + L'\0';
    return out + L'\0';
}

// The console host's arguments for IN_output, before the tool's command line.
std::wstring host_arguments(const child_output& IN_output)
{
    if (IN_output.whose == console_as::shared)
        return std::to_wstring(IN_output.code_page);
    const wchar_t* input = IN_output.whose == console_as::own_input_nul ? L"nul" : L"console";
    const wchar_t* output = IN_output.whose == console_as::own_output_pipe ? L"here" : L"console";
    const std::wstring prompt = IN_output.key_after.empty() ? L"-" : quoted(widen(IN_output.key_after));
    return std::wstring(L"own ") + input + L" " + output + L" " + prompt;
}

// Starts the tool; with IN_capture its output is read through c.out and c.err,
// and IN_output says where its standard output goes. IN_env as in run_options;
// with IN_job, the tool and all it starts belong to that job.
child start(const temp_tree& IN_tree, const std::vector<std::string>& IN_args, const std::string& IN_rel,
            bool IN_capture, const child_output& IN_output = child_output(),
            const std::vector<std::string>& IN_env = {}, HANDLE IN_job = nullptr)
{
    std::wstring command = quoted(program_path(VLQ_BINARY));
    for (const std::string& a : IN_args)
        command += L" " + quoted(widen(a));
    // The console host runs the command line that follows its own arguments.
    if (IN_output.console)
        command = quoted(program_path(VLQ_CONSOLE_HOST)) + L" " + host_arguments(IN_output) + L" " + command;
    std::string cwd = IN_rel.empty() ? IN_tree.root() : IN_tree.full(IN_rel);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    child c;
    HANDLE out_write = nullptr, err_write = nullptr;
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, 0, nullptr);
    if (IN_capture) {
        if (!CreatePipe(&c.out, &out_write, &inherit, 0) || !CreatePipe(&c.err, &err_write, &inherit, 0))
            fail("pipe");
        SetHandleInformation(c.out, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(c.err, HANDLE_FLAG_INHERIT, 0);
        if (IN_output.gone_reader || IN_output.file != nullptr) {
            CloseHandle(c.out);
            c.out = nullptr;
        }
    }
    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = nul;
    info.hStdOutput = IN_output.file != nullptr ? IN_output.file : IN_capture ? out_write : nul;
    info.hStdError = IN_capture ? err_write : nul;
    // Without a window: Wine, where this runs, then gives the console host a
    // console whose screen lives in memory, which needs no display. (A new
    // console, as a double-click makes, would need a display there.)
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | (IN_output.console ? CREATE_NO_WINDOW : 0);
    // Held until it is in its job, so that nothing it starts escapes it.
    if (IN_job != nullptr)
        flags |= CREATE_SUSPENDED;
    std::wstring env = environment(IN_env);
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, flags, &env[0], widen(cwd).c_str(),
                        &info, &c.process))
        fail("start " + narrow(command));
    if (IN_job != nullptr) {
        if (!AssignProcessToJobObject(IN_job, c.process.hProcess))
            fail("put " + narrow(command) + " in a job");
        ResumeThread(c.process.hThread);
    }
    CloseHandle(nul);
    if (IN_capture) {
        CloseHandle(out_write);
        CloseHandle(err_write);
    }
    return c;
}

void drain(HANDLE IN_pipe, std::string* IN_sink)
{
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(IN_pipe, buf, sizeof buf, &got, nullptr) && got > 0)
        IN_sink->append(buf, got);
    CloseHandle(IN_pipe);
}

std::atomic<unsigned> g_trees{0};

} // namespace

temp_tree::temp_tree()
{
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    if (n == 0)
        fail("temp path");
    std::wstring base(tmp, n);
    for (;;) {
        std::wstring name =
            base + L"vlq-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(g_trees++);
        if (CreateDirectoryW(name.c_str(), nullptr)) {
            wchar_t full[MAX_PATH + 1];
            DWORD len = GetFullPathNameW(name.c_str(), MAX_PATH + 1, full, nullptr);
            root_ = narrow(std::wstring(full, len));
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            fail("make temporary tree");
    }
}

void temp_tree::write(const std::string& IN_rel, const std::string& IN_bytes) const
{
    make_parents(root_, IN_rel);
    HANDLE h = CreateFileW(long_path(full(IN_rel)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD put = 0;
    if (h == INVALID_HANDLE_VALUE ||
        !WriteFile(h, IN_bytes.data(), static_cast<DWORD>(IN_bytes.size()), &put, nullptr) ||
        put != IN_bytes.size())
        fail("write " + IN_rel);
    CloseHandle(h);
}

std::string temp_tree::read(const std::string& IN_rel) const
{
    HANDLE h = CreateFileW(long_path(full(IN_rel)).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        fail("read " + IN_rel);
    std::string bytes;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        bytes.append(buf, got);
    CloseHandle(h);
    return bytes;
}

void temp_tree::mkdir(const std::string& IN_rel) const
{
    make_parents(root_, IN_rel);
    if (!CreateDirectoryW(long_path(full(IN_rel)).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        fail("mkdir " + IN_rel);
}

namespace {

// Under Wine, the host's path of the Windows path IN_path and true; false
// elsewhere.
bool host_path(const std::string& IN_path, std::string* IN_out)
{
    using unix_name_fn = char*(CDECL*)(LPCWSTR);
    auto unix_name = reinterpret_cast<unix_name_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (unix_name == nullptr)
        return false;
    char* path = unix_name(widen(IN_path).c_str());
    if (path == nullptr)
        fail("host path of " + IN_path);
    *IN_out = path;
    HeapFree(GetProcessHeap(), 0, path);
    return true;
}

std::atomic<unsigned> g_host_runs{0};

// Runs the host's program IN_program (a host path) with IN_args (host paths
// too), under Wine, and returns its exit status. Wine gives no handle to wait
// on for a host program: a shell runs it and then leaves its status in a file,
// whole once it appears.
int run_on_host(const std::string& IN_program, const std::vector<std::string>& IN_args)
{
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    if (n == 0)
        fail("temp path");
    const std::wstring done = std::wstring(tmp, n) + L"vlq-host-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(g_host_runs++);
    std::string host_done;
    if (!host_path(narrow(done), &host_done))
        fail("host path of " + narrow(done));
    std::wstring command = L"/bin/sh -c " +
                           quoted(L"m=$1; shift; \"$@\"; echo $? >\"$m.part\"; mv \"$m.part\" \"$m\"") +
                           L" sh " + quoted(widen(host_done)) + L" " + quoted(widen(IN_program));
    for (const std::string& a : IN_args)
        command += L" " + quoted(widen(a));
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &info,
                        &process))
        fail("run " + IN_program);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    for (int waited_ms = 0; GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES; waited_ms += 5) {
        if (waited_ms > 120000)
            fail("wait for " + IN_program);
        Sleep(5);
    }
    std::string status;
    HANDLE h = CreateFileW(done.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        fail("status of " + IN_program);
    drain(h, &status);
    return std::atoi(status.c_str());
}

// Wine accepts CreateSymbolicLinkW but makes no link; there the host's own ln
// makes it, on the host's path of the link.
bool made_by_host(const std::string& IN_target, const std::string& IN_link)
{
    std::string link;
    if (!host_path(IN_link, &link))
        return false;
    if (run_on_host("ln", {"-s", IN_target, link}) != 0)
        fail("ln for " + IN_link);
    return true;
}

} // namespace

temp_tree::~temp_tree()
{
    remove_all(long_path(root_));
    // Under Wine a host's link to a directory is neither a reparse point nor
    // removable as a directory: the host removes what is left.
    std::string host;
    if (GetFileAttributesW(long_path(root_).c_str()) != INVALID_FILE_ATTRIBUTES && host_path(root_, &host))
        run_on_host("rm", {"-rf", host});
}

void temp_tree::symlink(const std::string& IN_target, const std::string& IN_rel) const
{
    make_parents(root_, IN_rel);
    std::string link = full(IN_rel);
    if (made_by_host(IN_target, link))
        return;
    std::string target = IN_target;
    for (char& c : target)
        if (c == '/')
            c = '\\';
    // A link to a directory must say so when it is made.
    std::string resolved = link.substr(0, link.rfind('\\') + 1) + target;
    DWORD attributes = GetFileAttributesW(widen(resolved).c_str());
    DWORD flags = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!CreateSymbolicLinkW(long_path(link).c_str(), widen(target).c_str(), flags))
        fail("symlink " + IN_rel);
}

void temp_tree::mkfifo(const std::string& IN_rel) const
{
    fail("no named pipes in a Windows tree: " + IN_rel);
}

void temp_tree::chmod(const std::string& IN_rel, unsigned IN_mode) const
{
    std::wstring path = long_path(full(IN_rel));
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        fail("chmod " + IN_rel);
    if ((IN_mode & 0200) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    else
        attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(path.c_str(), attributes);
}

bool temp_tree::opens_for_writing(const std::string& IN_rel) const
{
    HANDLE h = CreateFileW(long_path(full(IN_rel)).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

namespace {

// File times count 100 ns steps from 1601; this many lie before 1970.
constexpr long long k_ticks_to_1970 = 116444736000000000LL;

} // namespace

long long temp_tree::modified(const std::string& IN_rel) const
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(long_path(full(IN_rel)).c_str(), GetFileExInfoStandard, &data))
        fail("stat " + IN_rel);
    long long ticks = static_cast<long long>(std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32 |
                                             data.ftLastWriteTime.dwLowDateTime);
    return (ticks - k_ticks_to_1970) * 100;
}

void temp_tree::set_modified(const std::string& IN_rel, long long IN_seconds) const
{
    HANDLE h = CreateFileW(long_path(full(IN_rel)).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    std::uint64_t ticks = static_cast<std::uint64_t>(IN_seconds * 10000000LL + k_ticks_to_1970);
    FILETIME time{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    if (h == INVALID_HANDLE_VALUE || !SetFileTime(h, nullptr, &time, &time))
        fail("set the time of " + IN_rel);
    CloseHandle(h);
}

// Windows has no owner to hand the tree to; permission cases rely on attributes.
void temp_tree::give_away() const
{
}

void temp_tree::hardlink(const std::string& IN_target, const std::string& IN_rel) const
{
    make_parents(root_, IN_rel);
    if (!CreateHardLinkW(long_path(full(IN_rel)).c_str(), long_path(full(IN_target)).c_str(), nullptr))
        fail("link " + IN_rel);
}

std::vector<std::string> temp_tree::listing(const std::string& IN_rel, bool IN_dots) const
{
    std::vector<std::string> names;
    const std::string dir = IN_rel.empty() ? root_ : full(IN_rel);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((long_path(dir) + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = data.cFileName;
        if (IN_dots || (name != L"." && name != L".."))
            names.push_back(narrow(name));
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

int cpus_allowed()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}

run_result run_vlq(const temp_tree& IN_tree, const std::vector<std::string>& IN_args,
                   const run_options& IN_options)
{
    if (IN_options.out == output_to::full_device || IN_options.out == output_to::closed)
        fail("no such standard output in a Windows test");
    if (IN_options.descriptor_limit != 0 || IN_options.remove_dir || IN_options.cpus != 0)
        fail("no descriptor limit, removed directory or processor count in a Windows test");
    child_output output;
    output.gone_reader = IN_options.out == output_to::closed_pipe;
    output.console = IN_options.out == output_to::terminal;
    output.whose = IN_options.console;
    output.code_page = IN_options.code_page;
    output.key_after = IN_options.key_after;
    // Beside the tree, so that the tool does not meet it.
    const std::wstring report = long_path(IN_tree.root() + ".out");
    if (IN_options.out == output_to::file) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        output.file =
            CreateFileW(report.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inherit, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (output.file == INVALID_HANDLE_VALUE)
            fail("make report file");
    }
    // With a time limit, everything the run starts goes in one job, so that
    // ending it at the limit leaves nothing running that holds the pipes.
    HANDLE job = nullptr;
    if (IN_options.timeout_ms > 0) {
        job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job == nullptr ||
            !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
            fail("make a job");
    }
    child c = start(IN_tree, IN_args, IN_options.rel, true, output, IN_options.env, job);
    run_result result;
    std::thread errors(drain, c.err, &result.err);
    std::thread outs;
    if (c.out != nullptr)
        outs = std::thread(drain, c.out, &result.out);
    const DWORD limit = IN_options.timeout_ms > 0 ? static_cast<DWORD>(IN_options.timeout_ms) : INFINITE;
    if (WaitForSingleObject(c.process.hProcess, limit) == WAIT_TIMEOUT) {
        TerminateJobObject(job, 137);
        result.timed_out = true;
        if (WaitForSingleObject(c.process.hProcess, 60000) != WAIT_OBJECT_0)
            fail("end a run past its time limit");
    }
    errors.join();
    if (outs.joinable())
        outs.join();
    if (job != nullptr)
        CloseHandle(job);
    DWORD code = 0;
    GetExitCodeProcess(c.process.hProcess, &code);
    result.status = result.timed_out ? -1 : static_cast<int>(code);
    CloseHandle(c.process.hProcess);
    CloseHandle(c.process.hThread);
    if (output.file != nullptr) {
        SetFilePointer(output.file, 0, nullptr, FILE_BEGIN);
        drain(output.file, &result.out);
    }
    return result;
}

int run_vlq_killed(const temp_tree& IN_tree, const std::vector<std::string>& IN_args, long IN_delay_us,
                   std::string* IN_out, int IN_cpus)
{
    if (IN_cpus != 0)
        fail("no processor count in a Windows test");
    child c = start(IN_tree, IN_args, "", IN_out != nullptr);
    std::string err;
    std::thread out_reader, err_reader;
    if (IN_out != nullptr) {
        IN_out->clear();
        out_reader = std::thread(drain, c.out, IN_out);
        err_reader = std::thread(drain, c.err, &err);
    }
    int killed = 0;
    if (WaitForSingleObject(c.process.hProcess, static_cast<DWORD>(IN_delay_us / 1000)) == WAIT_TIMEOUT) {
        TerminateProcess(c.process.hProcess, 137);
        killed = 1;
    }
    WaitForSingleObject(c.process.hProcess, INFINITE);
    if (IN_out != nullptr) {
        out_reader.join();
        err_reader.join();
    }
    CloseHandle(c.process.hProcess);
    CloseHandle(c.process.hThread);
    return killed;
}

held_file::held_file(const temp_tree& IN_tree, const std::string& IN_rel, bool IN_write)
{
    DWORD access = IN_write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    handle_ = CreateFileW(long_path(IN_tree.full(IN_rel)).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE)
        fail("hold " + IN_rel);
}

held_file::~held_file()
{
    CloseHandle(handle_);
}

namespace {

std::atomic<unsigned> g_shares{0};

} // namespace

wine_share::wine_share(const temp_tree& IN_tree)
{
    // Wine finds \\SERVER\SHARE at dosdevices/unc/SERVER/SHARE of its prefix,
    // beside the link of drive C:.
    std::string drive_c, target;
    if (!host_path("C:\\", &drive_c) || !host_path(IN_tree.root(), &target))
        return;
    while (!drive_c.empty() && drive_c.back() == '/')
        drive_c.pop_back();
    const std::string server =
        "VLQ" + std::to_string(GetCurrentProcessId()) + "X" + std::to_string(g_shares++);
    const std::string shares = drive_c.substr(0, drive_c.rfind('/')) + "/unc";
    made_shares_ = run_on_host("test", {"-d", shares}) != 0;
    host_dir_ = shares + "/" + server;
    if (run_on_host("mkdir", {"-p", host_dir_}) != 0 ||
        run_on_host("ln", {"-s", target, host_dir_ + "/SHARE"}) != 0)
        fail("share " + IN_tree.root());
    path_ = "\\\\" + server + "\\SHARE";
}

wine_share::~wine_share()
{
    if (host_dir_.empty())
        return;
    run_on_host("rm", {"-f", host_dir_ + "/SHARE"});
    run_on_host("rmdir", {host_dir_});
    // The folder of shares too, when this made it and no other server is in it.
    if (made_shares_)
        run_on_host("rmdir", {"--ignore-fail-on-non-empty", host_dir_.substr(0, host_dir_.rfind('/'))});
}
