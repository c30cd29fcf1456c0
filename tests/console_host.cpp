// Runs a command in a console and then writes what the console's screen
// shows to standard output, as UTF-8, one line per row: the tests' view of a
// user's console window.
//
//     vlq_console_host CODE_PAGE COMMAND_LINE...
//     vlq_console_host own INPUT OUTPUT PROMPT COMMAND_LINE...
//
// The first form runs the command in the console of this process, as a shell
// does; CODE_PAGE (0: leave it) becomes the console's output code page. The
// second makes the console the command's own, as Explorer does for a program
// double-clicked: this host leaves it before the command starts, and works
// it through handles from then on. The command's standard input is that
// console (INPUT "console") or NUL ("nul"); its standard output is the
// console (OUTPUT "console") or this host's own ("here"), written before the
// screen. With a PROMPT (not "-"), X is pressed before the command starts, as
// a user might press keys while it runs; once the screen ends with PROMPT and
// the command still runs a second later, Enter is released (as the key that
// started it would be) and Shift is pressed alone, then, the command still
// running a second later, Q.
//
// The rest of this process's command line, as it is, is the command's. Every
// wait is bounded. Exits with the command's exit status; 2 when the console
// cannot be prepared or read, 3 when the command ended before Q was pressed,
// 4 when it still ran at the end of a wait (it is then ended).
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

// The longest a command may take to show its prompt or to end, far beyond
// what a run of the tests needs even on a loaded machine.
constexpr DWORD k_limit_ms = 30000;

// How long a command that waits for a key is watched for ending without one.
constexpr DWORD k_still_ms = 1000;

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

// The argument IN_index of IN_line (0: the program), its quotes taken off.
std::wstring argument(const wchar_t* IN_line, int IN_index)
{
    const wchar_t* p = after_arguments(IN_line, IN_index);
    std::wstring out;
    bool quoted = false;
    for (; *p != L'\0' && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
        if (*p == L'"')
            quoted = !quoted;
        else
            out += *p;
    }
    return out;
}

// What the screen shows: every row down to the cursor's, each up to its
// first cell not written. Returns 0, or -1 when it cannot be read.
int read_screen(HANDLE IN_screen, std::wstring* IN_out)
{
    CONSOLE_SCREEN_BUFFER_INFO at;
    if (!GetConsoleScreenBufferInfo(IN_screen, &at))
        return -1;
    IN_out->clear();
    std::wstring row(static_cast<std::size_t>(k_columns), L'\0');
    for (SHORT y = 0; y <= at.dwCursorPosition.Y; ++y) {
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterW(IN_screen, &row[0], static_cast<DWORD>(k_columns), COORD{0, y},
                                         &got))
            return -1;
        std::wstring text = row.substr(0, got);
        *IN_out += text.substr(0, text.find(k_unwritten));
        if (y < at.dwCursorPosition.Y)
            *IN_out += L'\n';
    }
    return 0;
}

// Presses and releases the key IN_key (scan code IN_scan, character IN_char
// or 0, modifiers IN_state) on the console whose input is IN_input; with
// IN_release_only, releases it only.
int press(HANDLE IN_input, WORD IN_key, WORD IN_scan, wchar_t IN_char, DWORD IN_state,
          bool IN_release_only = false)
{
    INPUT_RECORD records[2] = {};
    const int first = IN_release_only ? 1 : 0;
    for (int i = first; i < 2; ++i) {
        records[i].EventType = KEY_EVENT;
        KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        key.bKeyDown = i == 0 ? TRUE : FALSE;
        key.wRepeatCount = 1;
        key.wVirtualKeyCode = IN_key;
        key.wVirtualScanCode = IN_scan;
        key.uChar.UnicodeChar = IN_char;
        key.dwControlKeyState = IN_state;
    }
    DWORD put = 0;
    const DWORD count = static_cast<DWORD>(2 - first);
    return WriteConsoleInputW(IN_input, records + first, count, &put) && put == count ? 0 : -1;
}

bool still_running(HANDLE IN_process)
{
    return WaitForSingleObject(IN_process, k_still_ms) == WAIT_TIMEOUT;
}

// Waits for the prompt IN_prompt on IN_screen, then presses keys as the
// header says. Returns 0 once Q is pressed, 3 when the command
// ended before, 4 when the prompt did not come in time, 2 on a failure.
int answer_prompt(HANDLE IN_process, HANDLE IN_screen, HANDLE IN_input, const std::wstring& IN_prompt)
{
    for (DWORD waited = 0;; waited += 20) {
        // Asked before the screen is read: a command that ended has shown
        // all it will.
        const bool ended = WaitForSingleObject(IN_process, 20) != WAIT_TIMEOUT;
        std::wstring shown;
        if (read_screen(IN_screen, &shown) != 0)
            return fail("read the screen");
        if (shown.size() >= IN_prompt.size() &&
            shown.compare(shown.size() - IN_prompt.size(), IN_prompt.size(), IN_prompt) == 0)
            break;
        if (ended) {
            std::fprintf(stderr, "console host: the command ended without its prompt\n");
            return 3;
        }
        if (waited > k_limit_ms) {
            std::fprintf(stderr, "console host: no prompt after %lu ms\n", k_limit_ms);
            return 4;
        }
    }
    if (!still_running(IN_process)) {
        std::fprintf(stderr, "console host: the command did not wait after its prompt\n");
        return 3;
    }
    if (press(IN_input, VK_RETURN, 0x1C, L'\r', 0, true) != 0 ||
        press(IN_input, VK_SHIFT, 0x2A, 0, SHIFT_PRESSED) != 0)
        return fail("press Shift");
    if (!still_running(IN_process)) {
        std::fprintf(stderr, "console host: the command ended on a release of Enter or on Shift alone\n");
        return 3;
    }
    if (press(IN_input, 'Q', 0x10, L'q', 0) != 0)
        return fail("press Q");
    return 0;
}

} // namespace

int main()
{
    const wchar_t* line = GetCommandLineW();
    const bool own = argument(line, 1) == L"own";
    std::wstring command = after_arguments(line, own ? 5 : 2);
    if (command.empty())
        return fail("no command");
    if (!own) {
        unsigned long cp = std::wcstoul(argument(line, 1).c_str(), nullptr, 10);
        if (cp != 0 && !SetConsoleOutputCP(static_cast<UINT>(cp)))
            return fail("set the code page");
    }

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

    // As a shell gives them, the console's input and screen are the
    // command's standard streams.
    HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        return fail("open the console's input");
    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = input;
    info.hStdOutput = screen;
    info.hStdError = screen;
    std::wstring prompt = L"-";
    if (own) {
        if (argument(line, 2) == L"nul") {
            info.hStdInput = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                         OPEN_EXISTING, 0, nullptr);
            if (info.hStdInput == INVALID_HANDLE_VALUE)
                return fail("open NUL");
        }
        if (argument(line, 3) == L"here" &&
            !DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                             &info.hStdOutput, 0, TRUE, DUPLICATE_SAME_ACCESS))
            return fail("hand on the standard output");
        prompt = argument(line, 4);
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, own ? CREATE_SUSPENDED : 0, nullptr,
                        nullptr, &info, &process))
        return fail("start the command");
    int result = 0;
    if (own) {
        // Left before the command runs, the console holds the command alone.
        if (!FreeConsole()) {
            TerminateProcess(process.hProcess, 2);
            return fail("leave the console");
        }
        if (prompt != L"-" && press(input, 'X', 0x2D, L'x', 0) != 0) {
            TerminateProcess(process.hProcess, 2);
            return fail("press X");
        }
        ResumeThread(process.hThread);
        if (prompt != L"-")
            result = answer_prompt(process.hProcess, screen, input, prompt);
    }
    if (result != 0)
        TerminateProcess(process.hProcess, static_cast<UINT>(result)); // no longer waited for
    if (WaitForSingleObject(process.hProcess, k_limit_ms) == WAIT_TIMEOUT) {
        std::fprintf(stderr, "console host: the command still ran after %lu ms\n", k_limit_ms);
        TerminateProcess(process.hProcess, 4);
        WaitForSingleObject(process.hProcess, k_limit_ms);
        result = 4;
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);

    std::wstring shown;
    if (read_screen(screen, &shown) != 0)
        return fail("read the screen");
    int n = WideCharToMultiByte(CP_UTF8, 0, shown.data(), static_cast<int>(shown.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, shown.data(), static_cast<int>(shown.size()), &out[0], n, nullptr,
                        nullptr);
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &put, nullptr);
    return result != 0 ? result : static_cast<int>(status);
}
