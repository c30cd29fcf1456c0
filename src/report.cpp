#include "report.h"

#include "platform.h"

namespace {

bool g_terminal = false;

} // namespace

void report_start()
{
    g_terminal = output_setup() == 1;
}

void report_add_name(std::string* IN_line, const char* IN_name)
{
    if (!g_terminal) {
        IN_line->append(IN_name);
        return;
    }
    static const char k_hex[] = "0123456789abcdef";
    for (const char* p = IN_name; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7F) {
            IN_line->push_back(*p);
            continue;
        }
        IN_line->push_back('\\');
        switch (c) {
        case '\a':
            IN_line->push_back('a');
            break;
        case '\b':
            IN_line->push_back('b');
            break;
        case '\t':
            IN_line->push_back('t');
            break;
        case '\n':
            IN_line->push_back('n');
            break;
        case '\v':
            IN_line->push_back('v');
            break;
        case '\f':
            IN_line->push_back('f');
            break;
        case '\r':
            IN_line->push_back('r');
            break;
        default:
            IN_line->push_back('x');
            IN_line->push_back(k_hex[c >> 4]);
            IN_line->push_back(k_hex[c & 0xF]);
        }
    }
}

void report_write(const std::string& IN_line)
{
    output_write(IN_line.data(), IN_line.size());
}
