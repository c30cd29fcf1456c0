// Windows directory listings and file access. Paths are held in full, in the
// "\\?\" form that lifts the 260-character limit and leaves names such as
// "con.afp" ordinary; names cross this boundary as UTF-8.
#include "platform.h"

#include "text_chars.h"

#include <cstdio>
#include <new>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

struct dir_listing_state {
    std::wstring path; // the directory, in long form
    HANDLE find = INVALID_HANDLE_VALUE;
    bool started = false;
    bool read_failed = false;
    WIN32_FIND_DATAW data{};
    std::string name; // the current entry, as UTF-8
};

namespace {

// The IN_len bytes of IN_text (up to its terminator with -1), text of the
// code page IN_code_page, as wide text.
std::wstring widen(const char* IN_text, int IN_len = -1, UINT IN_code_page = CP_UTF8)
{
    int n = MultiByteToWideChar(IN_code_page, 0, IN_text, IN_len, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(IN_code_page, 0, IN_text, IN_len, &out[0], n);
    if (IN_len < 0)
        out.resize(static_cast<std::size_t>(n - 1)); // the terminator was counted
    return out;
}

std::string narrow(const wchar_t* IN_text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, IN_text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, IN_text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// The full path of IN_path as the system resolves it against the current
// directory. Returns 0, or -1 when it cannot be resolved.
int full_path(const std::wstring& IN_path, std::wstring* IN_out)
{
    DWORD n = GetFullPathNameW(IN_path.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return -1;
    std::wstring full(n, L'\0');
    DWORD got = GetFullPathNameW(IN_path.c_str(), n, &full[0], nullptr);
    // More than the room given: the current directory changed in between.
    if (got == 0 || got >= n)
        return -1;
    full.resize(got);
    *IN_out = full;
    return 0;
}

std::wstring long_form(const std::wstring& IN_full)
{
    if (IN_full.compare(0, 4, L"\\\\?\\") == 0)
        return IN_full;
    if (IN_full.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + IN_full.substr(2);
    return L"\\\\?\\" + IN_full;
}

// The full path of IN_name inside IN_parent, or of the path IN_name itself.
std::wstring entry_path(const dir_listing* IN_parent, const char* IN_name)
{
    std::wstring name = widen(IN_name);
    if (IN_parent == nullptr || IN_parent->state == nullptr) {
        std::wstring full;
        if (full_path(name, &full) != 0)
            return name;
        return long_form(full);
    }
    std::wstring path = IN_parent->state->path;
    if (path.back() != L'\\' && path.back() != L'/')
        path += L'\\';
    return path + name;
}

} // namespace

void dir_close(dir_listing* IN_listing)
{
    dir_listing_state* state = IN_listing->state;
    if (state == nullptr)
        return;
    if (state->find != INVALID_HANDLE_VALUE)
        FindClose(state->find);
    delete state;
    IN_listing->state = nullptr;
}

dir_listing::~dir_listing()
{
    dir_close(this);
}

namespace {

// Opening without access rights reads the attributes of what links and
// junctions lead to.
int read_information(const std::wstring& IN_path, BY_HANDLE_FILE_INFORMATION* IN_info)
{
    HANDLE h = CreateFileW(IN_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    BOOL ok = GetFileInformationByHandle(h, IN_info);
    CloseHandle(h);
    return ok ? 0 : -1;
}

void fill_identity(const BY_HANDLE_FILE_INFORMATION& IN_info, file_identity* IN_id)
{
    IN_id->dev = IN_info.dwVolumeSerialNumber;
    IN_id->ino = std::uint64_t{IN_info.nFileIndexHigh} << 32 | IN_info.nFileIndexLow;
}

std::uint64_t ticks(const FILETIME& IN_time)
{
    return std::uint64_t{IN_time.dwHighDateTime} << 32 | IN_time.dwLowDateTime;
}

// A directory's listing starts at once, so that one that cannot be listed is
// known as such when it is opened.
dir_open_result start_listing(dir_listing_state* IN_state)
{
    std::wstring pattern = IN_state->path;
    if (pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    IN_state->find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &IN_state->data,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (IN_state->find != INVALID_HANDLE_VALUE)
        return dir_open_result::opened;
    DWORD error = GetLastError();
    if (error == ERROR_TOO_MANY_OPEN_FILES)
        return dir_open_result::out_of_descriptors;
    return error == ERROR_ACCESS_DENIED ? dir_open_result::unreadable : dir_open_result::failed;
}

} // namespace

int dir_probe(const dir_listing* IN_parent, const char* IN_name, entry_type IN_known, entry_info* IN_info)
{
    *IN_info = entry_info{};
    std::wstring path = entry_path(IN_parent, IN_name);
    if (IN_known == entry_type::link) {
        IN_info->is_link = 1;
    } else if (IN_known == entry_type::unknown) {
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : -2;
        }
        IN_info->is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? 1 : 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (read_information(path, &info) != 0)
        return IN_known == entry_type::directory ? -1 : 0;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return 0;
    IN_info->is_directory = 1;
    fill_identity(info, &IN_info->id);
    IN_info->stamp[0] = ticks(info.ftLastWriteTime);
    IN_info->stamp[1] = ticks(info.ftCreationTime);
    return 1;
}

dir_open_result dir_open(const dir_listing* IN_parent, const char* IN_name, dir_listing* IN_out)
{
    dir_open_result result = dir_open_base(IN_parent, IN_name, IN_out);
    if (result != dir_open_result::opened)
        return result;
    return start_listing(IN_out->state);
}

dir_open_result dir_open_parent(const dir_listing& IN_child, dir_listing* IN_out)
{
    if (IN_child.state == nullptr)
        return dir_open_result::failed;
    // The path the child was opened by, less its last name: what Windows
    // itself takes for ".." of a path.
    std::wstring path = IN_child.state->path;
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    std::size_t cut = path.rfind(L'\\');
    if (cut == std::wstring::npos)
        return dir_open_result::failed;
    path.resize(cut);
    if (!path.empty() && path.back() == L':')
        path += L'\\';
    dir_close(IN_out);
    IN_out->state = new dir_listing_state;
    IN_out->state->path = path;
    return dir_open_result::opened;
}

dir_open_result dir_open_base(const dir_listing* IN_parent, const char* IN_name, dir_listing* IN_out)
{
    dir_close(IN_out);
    IN_out->state = new dir_listing_state;
    IN_out->state->path = entry_path(IN_parent, IN_name);
    BY_HANDLE_FILE_INFORMATION info;
    if (read_information(IN_out->state->path, &info) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return GetLastError() == ERROR_TOO_MANY_OPEN_FILES ? dir_open_result::out_of_descriptors
                                                           : dir_open_result::failed;
    }
    return dir_open_result::opened;
}

int dir_identity(const dir_listing& IN_listing, file_identity* IN_id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (IN_listing.state == nullptr || read_information(IN_listing.state->path, &info) != 0)
        return -1;
    fill_identity(info, IN_id);
    return 0;
}

const char* dir_next(dir_listing* IN_listing, entry_type* IN_type)
{
    dir_listing_state* s = IN_listing->state;
    if (s == nullptr || s->find == INVALID_HANDLE_VALUE)
        return nullptr;
    if (!s->started)
        s->started = true; // the first entry came with the opening
    else if (!FindNextFileW(s->find, &s->data)) {
        s->read_failed = GetLastError() != ERROR_NO_MORE_FILES;
        return nullptr;
    }
    DWORD attributes = s->data.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        *IN_type = entry_type::link;
    else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        *IN_type = entry_type::directory;
    else
        *IN_type = entry_type::not_directory;
    s->name = narrow(s->data.cFileName);
    return s->name.c_str();
}

int dir_read_failed(const dir_listing& IN_listing)
{
    return IN_listing.state != nullptr && IN_listing.state->read_failed ? 1 : 0;
}

int usable_cpus()
{
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    int n = 0;
    for (; process != 0; process &= process - 1)
        ++n;
    return n;
}

int others_schedule(double*, double*)
{
    return -1; // how long threads waited for a processor is not told
}

int storage_read_bytes(long long*)
{
    return -1; // the counts told include what the cache served
}

struct thread_gate {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE cond = CONDITION_VARIABLE_INIT;
    bool open = false;
};

thread_gate* gate_make()
{
    return new (std::nothrow) thread_gate;
}

void gate_free(thread_gate* IN_gate)
{
    delete IN_gate;
}

void gate_wait(thread_gate* IN_gate)
{
    AcquireSRWLockExclusive(&IN_gate->lock);
    while (!IN_gate->open)
        SleepConditionVariableSRW(&IN_gate->cond, &IN_gate->lock, INFINITE, 0);
    IN_gate->open = false;
    ReleaseSRWLockExclusive(&IN_gate->lock);
}

void gate_open(thread_gate* IN_gate)
{
    AcquireSRWLockExclusive(&IN_gate->lock);
    IN_gate->open = true;
    ReleaseSRWLockExclusive(&IN_gate->lock);
    WakeConditionVariable(&IN_gate->cond);
}

long descriptors_free()
{
    // Handles are limited only by memory here.
    return 1L << 16;
}

void descriptors_make_room(long)
{
    // A process's table of handles grows without holding up its threads.
}

int open_file::close()
{
    if (!open)
        return 0;
    open = false;
    return CloseHandle(fd) ? 0 : -1;
}

int file_open_rw(const dir_listing* IN_parent, const char* IN_name, open_file* IN_out)
{
    // A file with the read-only attribute, or a directory, fails here.
    // Sharing reading alone: a file that another program holds open for
    // writing fails here too, since that program could later write its own
    // copy back over the change; programs that only read it do not stop it.
    HANDLE h = CreateFileW(entry_path(IN_parent, IN_name).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? -2 : -1;
    IN_out->fd = h;
    IN_out->open = true;
    return 0;
}

int file_open_read(const dir_listing* IN_parent, const char* IN_name, open_file* IN_out)
{
    // Read-only files and read-only media open here; a directory still fails.
    HANDLE h =
        CreateFileW(entry_path(IN_parent, IN_name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    IN_out->fd = h;
    IN_out->open = true;
    return 0;
}

int file_stat(const open_file& IN_file, file_status* IN_status)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(IN_file.fd, &info))
        return -1;
    IN_status->size = static_cast<long long>(std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
    fill_identity(info, &IN_status->id);
    IN_status->links = static_cast<long>(info.nNumberOfLinks);
    return 0;
}

int file_size_now(const open_file& IN_file, long long* IN_size)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(IN_file.fd, &size))
        return -1;
    *IN_size = static_cast<long long>(size.QuadPart);
    return 0;
}

int file_hold(const open_file&)
{
    return 1; // opened shared with readers only: no other program can write or cut it
}

void file_let_go(const open_file&)
{
}

static OVERLAPPED at_offset(long long IN_offset)
{
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<unsigned long long>(IN_offset) & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(IN_offset) >> 32);
    return ov;
}

long long file_read_at(const open_file& IN_file, unsigned char* IN_buf, std::size_t IN_len,
                       long long IN_offset)
{
    std::size_t done = 0;
    while (done < IN_len) {
        DWORD want = static_cast<DWORD>(IN_len - done < (1u << 30) ? IN_len - done : (1u << 30));
        DWORD got = 0;
        OVERLAPPED ov = at_offset(IN_offset + static_cast<long long>(done));
        if (!ReadFile(IN_file.fd, IN_buf + done, want, &got, &ov)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return static_cast<long long>(done);
}

int file_write_at(const open_file& IN_file, const unsigned char* IN_buf, std::size_t IN_len,
                  long long IN_offset)
{
    std::size_t done = 0;
    while (done < IN_len) {
        DWORD put = 0;
        OVERLAPPED ov = at_offset(IN_offset + static_cast<long long>(done));
        if (!WriteFile(IN_file.fd, IN_buf + done, static_cast<DWORD>(IN_len - done), &put, &ov) || put == 0)
            return -1;
        done += put;
    }
    return 0;
}

namespace {

bool g_console = false; // standard output is a console

} // namespace

// The process heap grows and shrinks under its own lock.
void memory_setup()
{
}

int output_setup()
{
    _setmode(_fileno(stdout), _O_BINARY);
    DWORD mode = 0;
    g_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    return g_console ? 1 : 0;
}

void output_write(const char* IN_text, std::size_t IN_len)
{
    if (!g_console) {
        std::fwrite(IN_text, 1, IN_len, stdout);
        return;
    }
    if (IN_len == 0 || IN_len > 0x7FFFFFFF)
        return;
    std::wstring wide = widen(IN_text, static_cast<int>(IN_len));
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // The console of Windows 7 refuses a single write of much more than 64 KiB.
    // A step never ends between the two halves of a surrogate pair.
    const std::size_t k_step = 8192;
    std::size_t done = 0;
    while (done < wide.size()) {
        std::size_t n = wide.size() - done < k_step ? wide.size() - done : k_step;
        if (done + n < wide.size() && wide[done + n - 1] >= 0xD800 && wide[done + n - 1] <= 0xDBFF)
            --n;
        DWORD put = 0;
        // A console that takes nothing costs the report, never the run.
        if (!WriteConsoleW(out, wide.data() + done, static_cast<DWORD>(n), &put, nullptr) || put == 0)
            return;
        done += put;
    }
}

void keep_own_console_open()
{
    // A build server, or anything else that starts the tool unattended with a
    // console of its own, must never wait for a key that no one will press.
    SetLastError(ERROR_SUCCESS);
    if (GetEnvironmentVariableW(L"CI", nullptr, 0) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND)
        return;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode) || !GetConsoleMode(out, &mode))
        return;
    // Started from a shell, the console holds the shell too, and stays open
    // after the tool: only a console that holds the tool alone closes with it.
    DWORD attached[2];
    if (GetConsoleProcessList(attached, 2) != 1)
        return;
    // Keys pressed while the tool ran must not close the window before the
    // report is seen.
    FlushConsoleInputBuffer(in);
    const wchar_t prompt[] = L"\nPress a key to close this window.";
    DWORD put = 0;
    WriteConsoleW(out, prompt, static_cast<DWORD>(sizeof prompt / sizeof prompt[0] - 1), &put, nullptr);
    for (;;) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(in, &record, 1, &got) || got == 0)
            return;
        if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
            continue; // a release, such as the one of the key that started the tool, or the mouse
        // A modifier alone is not taken: Alt on its way to another window
        // (Alt+Tab) reaches the console first.
        switch (record.Event.KeyEvent.wVirtualKeyCode) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_LWIN:
        case VK_RWIN:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
            continue;
        default:
            return;
        }
    }
}

int dir_absolute(const char* IN_dir, std::string* IN_out)
{
    // As the system gives it: a network folder keeps its "\\server\share"
    // and a long path its "\\?\", which a lexical normalisation would cut.
    std::wstring full;
    if (full_path(widen(IN_dir), &full) != 0)
        return -1;
    *IN_out = narrow(full.c_str());
    return 0;
}

void command_arguments(int, char**, std::vector<std::string>* IN_out)
{
    // The C runtime's arguments are in the ANSI code page, with every character
    // it cannot hold already replaced: the wide command line has them all.
    IN_out->clear();
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        IN_out->push_back(narrow(wide[i]));
    LocalFree(wide);
}

int name_to_field(const char* IN_name, std::string* IN_out)
{
    std::wstring wide = widen(IN_name);
    // What programs that take their arguments as char strings write. A
    // character the code page lacks would be written as "?" or as a look-alike
    // (a plain L for the barred one): the name is refused instead. The UTF-8
    // code page holds every character and takes neither the flag nor the question.
    const UINT code_page = GetACP();
    const bool utf8 = code_page == CP_UTF8;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL* ask = utf8 ? nullptr : &used_default;
    int n = WideCharToMultiByte(code_page, flags, wide.c_str(), -1, nullptr, 0, nullptr, ask);
    if (n <= 0 || used_default)
        return -1;
    std::string out(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(code_page, flags, wide.c_str(), -1, &out[0], n, nullptr, ask) != n ||
        used_default)
        return -1;
    out.resize(static_cast<std::size_t>(n - 1));
    *IN_out = out;
    return 0;
}

void field_to_name(const char* IN_bytes, std::string* IN_out)
{
    *IN_out = narrow(widen(IN_bytes, -1, CP_ACP).c_str());
}

int name_char(const unsigned char* IN_bytes, std::size_t IN_len, std::string* IN_out)
{
    const UINT code_page = GetACP();
    const unsigned char lead = IN_bytes[0];
    // The bytes the character that begins here takes; the conversion below
    // refuses any that do not make one.
    std::size_t len = 1;
    if (code_page == CP_UTF8)
        len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    else if (IsDBCSLeadByteEx(code_page, lead))
        len = 2;
    if (len > IN_len)
        return -1;
    const char* bytes = reinterpret_cast<const char*>(IN_bytes);
    const int n = static_cast<int>(len);
    int units = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes, n, nullptr, 0);
    if (units <= 0 || units > 2)
        return -1;
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes, n, &wide[0], units) != units)
        return -1;
    const std::uint32_t first = wide[0];
    std::uint32_t value = first;
    if (units == 1 && first >= 0xD800 && first <= 0xDFFF)
        return -1;
    if (units == 2) {
        const std::uint32_t second = wide[1];
        if (!(first >= 0xD800 && first <= 0xDBFF && second >= 0xDC00 && second <= 0xDFFF))
            return -1;
        value = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }
    // Shown, the character is what a user would type back: it must be stored
    // as these bytes again. Undefined bytes that a code page maps to some
    // character anyway, and characters that several byte forms share, are not.
    const std::string text = narrow(wide.c_str());
    std::string stored;
    if (name_to_field(text.c_str(), &stored) != 0 || stored != std::string(bytes, len))
        return -1;
    // The same characters as anywhere else show as themselves: no space but
    // U+0020 (0xA0 in code page 1252, 81 40 in 932), no soft hyphen (0xAD),
    // no mark. All the bytes of one that does not are escaped: the second
    // byte of a character of two may look like one of its own.
    if (char_shows_alone(value) == 0)
        return -n;
    IN_out->append(text);
    return n;
}
