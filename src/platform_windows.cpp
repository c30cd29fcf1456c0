// Windows directory listings and file access. Paths are held in full, in the
// "\\?\" form that lifts the 260-character limit and leaves names such as
// "con.afp" ordinary; names cross this boundary as UTF-8.
#include "platform.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

struct dir_listing_state {
    std::wstring path; // the directory, in long form
    HANDLE find = INVALID_HANDLE_VALUE;
    bool started = false;
    WIN32_FIND_DATAW data{};
    std::string name; // the current entry, as UTF-8
};

namespace {

std::wstring widen(const char* IN_text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, IN_text, -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, IN_text, -1, &out[0], n);
    out.resize(static_cast<std::size_t>(n - 1));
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
        DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
        if (n == 0)
            return name;
        std::wstring full(n, L'\0');
        n = GetFullPathNameW(name.c_str(), n, &full[0], nullptr);
        full.resize(n);
        return long_form(full);
    }
    std::wstring path = IN_parent->state->path;
    if (path.back() != L'\\' && path.back() != L'/')
        path += L'\\';
    return path + name;
}

} // namespace

dir_listing::~dir_listing()
{
    if (state == nullptr)
        return;
    if (state->find != INVALID_HANDLE_VALUE)
        FindClose(state->find);
    delete state;
}

int dir_probe(const dir_listing* IN_parent, const char* IN_name, file_identity* IN_id)
{
    // Opening without access rights reads the attributes of what links and
    // junctions lead to.
    HANDLE h = CreateFileW(entry_path(IN_parent, IN_name).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return 0;
    IN_id->dev = info.dwVolumeSerialNumber;
    IN_id->ino = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    return 1;
}

void dir_open(const dir_listing* IN_parent, const char* IN_name, dir_listing* IN_out)
{
    IN_out->state = new dir_listing_state;
    IN_out->state->path = entry_path(IN_parent, IN_name);
}

const char* dir_next(dir_listing* IN_listing, entry_type* IN_type)
{
    dir_listing_state* s = IN_listing->state;
    if (s == nullptr)
        return nullptr;
    if (!s->started) {
        s->started = true;
        std::wstring pattern = s->path;
        if (pattern.back() != L'\\')
            pattern += L'\\';
        pattern += L'*';
        s->find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &s->data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
        if (s->find == INVALID_HANDLE_VALUE)
            return nullptr;
    } else if (s->find == INVALID_HANDLE_VALUE || !FindNextFileW(s->find, &s->data)) {
        return nullptr;
    }
    DWORD attributes = s->data.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        *IN_type = entry_type::unknown;
    else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        *IN_type = entry_type::directory;
    else
        *IN_type = entry_type::not_directory;
    s->name = narrow(s->data.cFileName);
    return s->name.c_str();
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
    HANDLE h = CreateFileW(entry_path(IN_parent, IN_name).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    IN_out->fd = h;
    IN_out->open = true;
    return 0;
}

long long file_size(const open_file& IN_file)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(IN_file.fd, &size))
        return -1;
    return static_cast<long long>(size.QuadPart);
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

void output_as_bytes()
{
    _setmode(_fileno(stdout), _O_BINARY);
}
