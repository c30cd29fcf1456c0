// Temporary trees and runs of the tool on Windows. Paths below a tree are
// opened in the "\\?\" form, so that trees deeper than 260 characters work.
#include "test_support.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The build gives the tool's path as the host sees it; Wine shows the host's
// root as drive Z:.
std::wstring binary_path()
{
    std::string path = VLQ_BINARY;
    if (!path.empty() && path[0] == '/')
        path = "Z:" + path;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return widen(path);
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

// Starts the tool; with IN_capture its output is read through c.out and c.err,
// and with IN_gone_reader no one reads its standard output.
child start(const temp_tree& IN_tree, const std::vector<std::string>& IN_args, const std::string& IN_rel,
            bool IN_capture, bool IN_gone_reader = false)
{
    std::wstring command = quoted(binary_path());
    for (const std::string& a : IN_args)
        command += L" " + quoted(widen(a));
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
        if (IN_gone_reader) {
            CloseHandle(c.out);
            c.out = nullptr;
        }
    }
    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = nul;
    info.hStdOutput = IN_capture ? out_write : nul;
    info.hStdError = IN_capture ? err_write : nul;
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, widen(cwd).c_str(), &info,
                        &c.process))
        fail("start " + narrow(binary_path()));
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

temp_tree::~temp_tree()
{
    remove_all(long_path(root_));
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

// Wine accepts CreateSymbolicLinkW but makes no link; there the host's own ln
// makes it, on the host's path of the link.
bool made_by_host(const std::string& IN_target, const std::string& IN_link)
{
    using unix_name_fn = char*(CDECL*)(LPCWSTR);
    auto unix_name = reinterpret_cast<unix_name_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (unix_name == nullptr)
        return false;
    char* link = unix_name(widen(IN_link).c_str());
    if (link == nullptr)
        fail("host path of " + IN_link);
    std::wstring command = L"/bin/ln -s " + quoted(widen(IN_target)) + L" " + quoted(widen(link));
    HeapFree(GetProcessHeap(), 0, link);
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\ln", &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &info,
                        &process))
        fail("run ln for " + IN_link);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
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

int cpus_allowed()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}

run_result run_vlq(const temp_tree& IN_tree, const std::vector<std::string>& IN_args,
                   const run_options& IN_options)
{
    if (IN_options.out != output_to::pipe && IN_options.out != output_to::closed_pipe)
        fail("no such standard output in a Windows test");
    if (IN_options.descriptor_limit != 0 || IN_options.remove_dir || IN_options.cpus != 0)
        fail("no descriptor limit, removed directory or processor count in a Windows test");
    child c = start(IN_tree, IN_args, IN_options.rel, true, IN_options.out == output_to::closed_pipe);
    run_result result;
    std::thread errors(drain, c.err, &result.err);
    if (c.out != nullptr)
        drain(c.out, &result.out);
    errors.join();
    WaitForSingleObject(c.process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(c.process.hProcess, &code);
    result.status = static_cast<int>(code);
    CloseHandle(c.process.hProcess);
    CloseHandle(c.process.hThread);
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
