// Runs a command in the console of this process and then writes what the
// console's screen shows to standard output, as UTF-8, one line per row: the
// tests' view of a user's console window.
//
//     vlq_console_host CODE_PAGE COMMAND_LINE...
//
// CODE_PAGE (0: leave it) becomes the console's output code page; the rest of
// this process's command line, as it is, is the command's. Exits with the
// command's exit status, or 2 when the console cannot be prepared or read.
#include <cstdio>
#include <cwchar>
#include <string>
#include <windows.h>

namespace {

// Never written by the command: report text shows control characters as
// escapes. Cells still holding it were not written.
constexpr wchar_t k_unwritten = L'\x1';

// Wide enough that no report line of the tests wraps, tall enough that none
// scrolls away.
constexpr SHORT k_columns = 1000;
constexpr SHORT k_rows = 400;

int fail(const char* IN_what)
{
    std::fprintf(stderr, "console host: %s: error %lu\n", IN_what, GetLastError());
    return 2;
}

// The part of IN_line after its first IN_count arguments, as the command-line
// parser splits them (this host's arguments never hold quotes inside).
const wchar_t* after_arguments(const wchar_t* IN_line, int IN_count)
{
    const wchar_t* p = IN_line;
    for (int i = 0; i < IN_count; ++i) {
        while (*p == L' ' || *p == L'\t')
            ++p;
        bool quoted = false;
        while (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) {
            if (*p == L'"')
                quoted = !quoted;
            ++p;
        }
    }
    while (*p == L' ' || *p == L'\t')
        ++p;
    return p;
}

} // namespace

int main()
{
    const wchar_t* line = GetCommandLineW();
    const wchar_t* code_page = after_arguments(line, 1);
    std::wstring command = after_arguments(line, 2);
    unsigned long cp = std::wcstoul(code_page, nullptr, 10);
    if (command.empty())
        return fail("no command");
    if (cp != 0 && !SetConsoleOutputCP(static_cast<UINT>(cp)))
        return fail("set the code page");

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE || !SetConsoleScreenBufferSize(screen, COORD{k_columns, k_rows}))
        return fail("prepare the screen");
    DWORD filled = 0;
    if (!FillConsoleOutputCharacterW(screen, k_unwritten, static_cast<DWORD>(k_columns) * k_rows, COORD{0, 0},
                                     &filled) ||
        !SetConsoleCursorPosition(screen, COORD{0, 0}))
        return fail("clear the screen");

    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = nullptr;
    info.hStdOutput = screen;
    info.hStdError = screen;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &info, &process))
        return fail("start the command");
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);

    // Every row down to the cursor's, each up to its first cell not written.
    CONSOLE_SCREEN_BUFFER_INFO at;
    if (!GetConsoleScreenBufferInfo(screen, &at))
        return fail("read the cursor");
    std::wstring shown;
    std::wstring row(static_cast<std::size_t>(k_columns), L'\0');
    for (SHORT y = 0; y <= at.dwCursorPosition.Y; ++y) {
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterW(screen, &row[0], static_cast<DWORD>(k_columns), COORD{0, y}, &got))
            return fail("read the screen");
        std::wstring text = row.substr(0, got);
        shown += text.substr(0, text.find(k_unwritten));
        if (y < at.dwCursorPosition.Y)
            shown += L'\n';
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, shown.data(), static_cast<int>(shown.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, shown.data(), static_cast<int>(shown.size()), &out[0], n, nullptr,
                        nullptr);
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &put, nullptr);
    return static_cast<int>(status);
}
