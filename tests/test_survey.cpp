// The survey (vlq -LIST): what it shows of each name, the exact report of a
// tree, and that it leaves every byte and every modification time as it was.
#include "survey.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// A time long past, given to every file before a run: any write would move it.
constexpr long long k_old_time = 946684800; // 2000-01-01

// Sets every file of IN_files to k_old_time.
void age(const temp_tree& IN_tree, const std::vector<std::string>& IN_files)
{
    for (const std::string& f : IN_files)
        IN_tree.set_modified(f, k_old_time);
}

// Checks that each file of IN_files holds the bytes IN_bytes gives and still
// has k_old_time.
void expect_untouched(const temp_tree& IN_tree, const std::vector<std::string>& IN_files,
                      const std::vector<std::string>& IN_bytes, const char* IN_case)
{
    for (std::size_t i = 0; i < IN_files.size(); ++i) {
        EXPECT_TRUE(IN_tree.read(IN_files[i]) == IN_bytes[i]) << IN_case << ": " << IN_files[i];
        EXPECT_EQ(IN_tree.modified(IN_files[i]), k_old_time * 1000000000LL) << IN_case << ": " << IN_files[i];
    }
}

// Stored-order fields, written out by hand.
const std::string k_strings = field("TSIRGN\0S", 8);
const std::string k_piano_blanks = std::string("IPNA O", 6) + std::string(10, ' ');
const std::string k_piano_after_fill = field("IPNA\0OX", 7); // PIANO, two zero bytes, X
const std::string k_escape = field("\x1b"
                                   "A2[\0J",
                                   6); // A, ESC, [2J

// The bytes a rename stores for IN_text, as the user would type it: on
// Windows those of the ANSI code page, asked of the system; elsewhere the
// bytes as they are.
std::string typed_bytes(const std::string& IN_text)
{
#ifdef _WIN32
    if (IN_text.empty())
        return IN_text;
    const int len = static_cast<int>(IN_text.size());
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, IN_text.data(), len, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
    if (units <= 0 || MultiByteToWideChar(CP_UTF8, 0, IN_text.data(), len, &wide[0], units) != units)
        return "<not UTF-8>";
    BOOL lossy = FALSE;
    int n =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, nullptr, 0, nullptr, &lossy);
    std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n <= 0 ||
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, &bytes[0], n, nullptr,
                            &lossy) != n ||
        lossy)
        return "<not in the code page>";
    return bytes;
#else
    return IN_text;
#endif
}

// The field, in plain order, that a name as the survey shows it stands for:
// a plain name's text, or a quoted one's with its escapes undone, zero-filled
// to 16 bytes. "<...>" when the text is no well-formed name.
std::string read_back(const std::string& IN_shown)
{
    std::string bytes;
    if (IN_shown.size() >= 2 && IN_shown.front() == '"' && IN_shown.back() == '"') {
        std::string text;
        for (std::size_t i = 1; i + 1 < IN_shown.size(); ++i) {
            const char c = IN_shown[i];
            if (c == '"')
                return "<bare quote>";
            if (c != '\\') {
                text += c;
                continue;
            }
            bytes += typed_bytes(text);
            text.clear();
            const std::string escape = IN_shown.substr(i + 1, 3);
            if (escape[0] == '"' || escape[0] == '\\') {
                bytes += escape[0];
                i += 1;
            } else if (escape.size() == 3 && escape[0] == 'x' &&
                       escape.find_first_not_of("0123456789abcdef", 1) == std::string::npos) {
                bytes += static_cast<char>(std::stoi(escape.substr(1), nullptr, 16));
                i += 3;
            } else {
                return "<bad escape>";
            }
        }
        bytes += typed_bytes(text);
    } else {
        bytes = typed_bytes(IN_shown);
    }
    if (bytes.size() > 16)
        return "<too long>";
    bytes.resize(16, '\0');
    return bytes;
}

} // namespace

TEST(SurveyName, PlainTextsShowAsTheyAreEverythingElseQuoted)
{
    struct {
        const char* name;
        std::string stored;
        std::string shown;
    } cases[] = {
        {"plain_name", k_piano, "PIANO"},
        {"sixteen_characters", "BADCFEHGJILKNMPO", "ABCDEFGHIJKLMNOP"},
        {"blank_inside", field("ELDAS NYHT", 10), "LEAD SYNTH"},
        {"backslash_inside", field("\\A\0B", 4), "A\\B"},
        {"quote_inside", field("\"AB\\", 4), "\"A\\\"\\\\B\""},
        {"empty_name", field("", 0), "\"\""},
        {"one_trailing_blank", field("IPNA O", 6), "\"PIANO \""},
        {"trailing_blanks_to_the_end", k_piano_blanks, "\"PIANO           \""},
        {"leading_blank", field("P AION", 6), "\" PIANO\""},
        {"bytes_after_the_zero_fill", k_piano_after_fill, "\"PIANO\\x00\\x00X\""},
        {"only_the_last_byte_set", field("\0\0\0\0\0\0\0\0\0\0\0\0\0\0Z", 15),
         "\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00Z\""},
        {"control_byte", k_escape, "\"A\\x1b[2J\""},
        {"delete_byte",
         field("\x7f"
               "A",
               2),
         "\"A\\x7f\""},
        {"plain_text_that_starts_with_a_quote", field("P\"AION\" ", 8), "\"\\\"PIANO \\\"\""},
        {"backslash_in_a_quoted_name", field("\\A\0 ", 4), "\"A\\\\ \""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.stored.size(), 16u) << c.name;
        std::string shown = "<";
        survey_add_name(&shown, reinterpret_cast<const unsigned char*>(c.stored.data()));
        EXPECT_EQ(shown, "<" + c.shown) << c.name;
    }
}

TEST(SurveyName, EveryFieldCanBeReadBackFromHowItShows)
{
    // Fields of bytes that begin, end, cut or escape characters in UTF-8 and
    // in code page 1252, blanks, quotes, backslashes and what an escape
    // looks like, zero bytes inside and at the end.
    const unsigned char alphabet[] = {0x00, 0x00, 0x20, 0x22, 0x5C, 0x78, 0x30, 0x41, 0x09, 0x7F, 0xC3,
                                      0xA9, 0x80, 0x81, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0xED, 0xC2, 0xFF};
    std::uint32_t random = 12345;
    for (std::size_t n = 0; n < 20000; ++n) {
        std::string plain(16, '\0');
        const std::size_t len = n % 17;
        for (std::size_t i = 0; i < len; ++i) {
            random = random * 1103515245u + 12345u;
            plain[i] = static_cast<char>(alphabet[(random >> 16) % sizeof alphabet]);
        }
        std::string stored(16, '\0');
        for (std::size_t i = 0; i < 16; i += 2) {
            stored[i] = plain[i + 1];
            stored[i + 1] = plain[i];
        }
        std::string shown;
        survey_add_name(&shown, reinterpret_cast<const unsigned char*>(stored.data()));
        ASSERT_TRUE(read_back(shown) == plain)
            << "field " << testing::PrintToString(plain) << " shows as " << shown << ", read back as "
            << testing::PrintToString(read_back(shown));
    }
}

#ifndef _WIN32
TEST(SurveyName, Utf8OfPrintableCharactersShowsAsTextEveryOtherByteEscaped)
{
    // The bytes of each field in plain order are in its comment; 14 letters
    // are ABCDEFGHIJKLMN, BADCFEHGJILKNM in stored order.
    struct {
        const char* name;
        std::string stored;
        std::string shown;
    } cases[] = {
        {"ascii", field("rOag\0n", 6), "Organ"},                                        // 4F 72 67 61 6E
        {"accented", field("aC\xC3\x66\0\xA9", 6), "Caf\xC3\xA9"},                      // 43 61 66 C3 A9
        {"accents_at_both_ends", field("\x89\xC3\xC3t\0\xA9", 6), "\xC3\x89t\xC3\xA9"}, // C3 89 74 C3 A9
        {"three_bytes", field("aBss\x82\xE2\0\xAC", 8), "Bass\xE2\x82\xAC"},      // 42 61 73 73 E2 82 AC
        {"four_bytes", field("eKsy\x9F\xF0\xB9\x8E", 8), "Keys\xF0\x9F\x8E\xB9"}, // 4B 65 79 73 F0 9F 8E B9
        {"two_bytes_ending_at_the_sixteenth", "BADCFEHGJILKNM\xA9\xC3", "ABCDEFGHIJKLMN\xC3\xA9"},
        {"four_bytes_ending_at_the_sixteenth", "BADCFEHGJILK\x9F\xF0\xB9\x8E",
         "ABCDEFGHIJKL\xF0\x9F\x8E\xB9"},
        // Names cut at 16 bytes inside a character: 15 letters and C3, 14
        // and E2 82, 13 and F0 9F 8E, 12 and C3 A9 4E C3.
        {"cut_after_one_of_two_bytes", "BADCFEHGJILKNM\xC3O", "\"ABCDEFGHIJKLMNO\\xc3\""},
        {"cut_after_two_of_three_bytes", "BADCFEHGJILKNM\x82\xE2", "\"ABCDEFGHIJKLMN\\xe2\\x82\""},
        {"cut_after_three_of_four_bytes", "BADCFEHGJILK\xF0M\x8E\x9F", "\"ABCDEFGHIJKLM\\xf0\\x9f\\x8e\""},
        {"character_then_a_cut_one", "BADCFEHGJILK\xA9\xC3\xC3N", "\"ABCDEFGHIJKL\xC3\xA9N\\xc3\""},
        // Controls, C0 and C1, as bytes and as UTF-8.
        {"c0_control_byte", field("\tX\0Y", 4), "\"X\\x09Y\""},                   // 58 09 59
        {"c0_control_in_two_bytes", field("\xC0XY\x9B", 4), "\"X\\xc0\\x9bY\""},  // 58 C0 9B 59, overlong ESC
        {"c1_control_byte", field("\x9BX\0Y", 4), "\"X\\x9bY\""},                 // 58 9B 59
        {"c1_control_in_utf8", field("\xC2XY\x9B", 4), "\"X\\xc2\\x9bY\""},       // 58 C2 9B 59
        {"c1_next_line_in_utf8", field("iLen\x85\xC2", 6), "\"Line\\xc2\\x85\""}, // 4C 69 6E 65 C2 85
        {"last_c1_control_in_utf8", field("\xC2X\0\x9F", 4), "\"X\\xc2\\x9f\""},  // 58 C2 9F
        {"first_character_after_the_c1_controls", field("\xC2XY\xA1", 4), "X\xC2\xA1Y"}, // 58 C2 A1 59
        // Bytes that make no character.
        {"lone_continuation_byte", field("\xA9X\0Y", 4), "\"X\\xa9Y\""},         // 58 A9 59
        {"lead_byte_then_ascii", field("oNl\xC3", 4), "\"No\\xc3l\""},           // 4E 6F C3 6C
        {"latin1_accent_at_the_end", field("aC\xE9\x66", 4), "\"Caf\\xe9\""},    // 43 61 66 E9
        {"latin1_accent_at_the_start", field("C\xC9LO\0E", 6), "\"\\xc9COLE\""}, // C9 43 4F 4C 45
        {"lead_byte_of_no_character", field("\x80\xF5\x80\x80", 4), "\"\\xf5\\x80\\x80\\x80\""},
        {"byte_ff", field("\xFFX", 2), "\"X\\xff\""},                                // 58 FF
        {"above_u10ffff", field("\x90\xF4\x80\x80", 4), "\"\\xf4\\x90\\x80\\x80\""}, // F4 90 80 80
        {"u10ffff", field("\xF4X\xBF\x8F\0\xBF", 6), "X\xF4\x8F\xBF\xBF"},           // 58 F4 8F BF BF
        {"surrogate", field("\xA0\xED\0\x80", 4), "\"\\xed\\xa0\\x80\""},            // ED A0 80, U+D800
        {"last_before_the_surrogates", field("\x9F\xED\0\xBF", 4), "\xED\x9F\xBF"},  // ED 9F BF, U+D7FF
        {"first_after_the_surrogates", field("\x80\xEE\0\x80", 4), "\xEE\x80\x80"},  // EE 80 80, U+E000
        // Overlong forms, each beside the least value of its length.
        {"overlong_two_bytes", field("\x81\xC1", 2), "\"\\xc1\\x81\""},              // C1 81, A
        {"overlong_three_bytes", field("\x80\xE0\0\xAF", 4), "\"\\xe0\\x80\\xaf\""}, // E0 80 AF, /
        {"overlong_three_bytes_of_u07ff", field("\x9F\xE0\0\xBF", 4), "\"\\xe0\\x9f\\xbf\""},
        {"least_three_bytes", field("\xA0\xE0\0\x80", 4), "\xE0\xA0\x80"},                 // E0 A0 80, U+0800
        {"overlong_four_bytes", field("\x82\xF0\xAC\x82", 4), "\"\\xf0\\x82\\x82\\xac\""}, // F0 82 82 AC, €
        {"overlong_four_bytes_of_uffff", field("\x8F\xF0\xBF\xBF", 4), "\"\\xf0\\x8f\\xbf\\xbf\""},
        {"least_four_bytes", field("\x90\xF0\x80\x80", 4), "\xF0\x90\x80\x80"}, // F0 90 80 80, U+10000
        // Quoted for what lies around the characters, which still show as text.
        {"trailing_blank", field("oN\xAB\xC3 l", 6), "\"No\xC3\xABl \""}, // 4E 6F C3 AB 6C 20
        {"leading_blank", field("\xC3 l\x89na", 6), "\" \xC3\x89lan\""},  // 20 C3 89 6C 61 6E
        {"leading_quote", field("\xC3\"t\x89\xA9\xC3\0\"", 8), "\"\\\"\xC3\x89t\xC3\xA9\\\"\""},
        {"bytes_after_the_zero_fill", field("oN\xAB\xC3\0lX\0", 8), "\"No\xC3\xABl\\x00\\x00X\""},
        {"backslash_and_accent", field("\xC3\\ \xA9", 4), "\"\\\\\xC3\xA9 \""}, // 5C C3 A9 20
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.stored.size(), 16u) << c.name;
        std::string shown = "<";
        survey_add_name(&shown, reinterpret_cast<const unsigned char*>(c.stored.data()));
        EXPECT_EQ(shown, "<" + c.shown) << c.name;
    }
}
#endif

#ifndef _WIN32
namespace {

// The field that holds IN_plain (at most 16 bytes) zero-filled, in stored order.
std::string stored_field(const std::string& IN_plain)
{
    std::string plain = IN_plain;
    plain.resize(16, '\0');
    std::string stored(16, '\0');
    for (std::size_t i = 0; i < 16; i += 2) {
        stored[i] = plain[i + 1];
        stored[i + 1] = plain[i];
    }
    return stored;
}

} // namespace

TEST(SurveyName, NamesThatLookAlikeShowApart)
{
    // A character shows as itself only when it is visible on its own; any
    // other keeps the escapes of its bytes. A name holding what the lines
    // put between names and counts is quoted. Each field's bytes, in plain
    // order, are those of its text.
    struct {
        const char* name;
        std::string plain;
        std::string shown;
    } cases[] = {
        {"composed_accent", "Caf\xC3\xA9", "Caf\xC3\xA9"},                               // U+00E9
        {"decomposed_accent", "Cafe\xCC\x81", "\"Cafe\\xcc\\x81\""},                     // e, U+0301
        {"first_combining_mark", "e\xCC\x80", "\"e\\xcc\\x80\""},                        // U+0300
        {"last_of_the_combining_marks", "e\xCD\xAF", "\"e\\xcd\\xaf\""},                 // U+036F
        {"first_letter_after_them", "X\xCD\xB0", "X\xCD\xB0"},                           // U+0370
        {"enclosing_mark", "1\xE2\x83\x9D", "\"1\\xe2\\x83\\x9d\""},                     // U+20DD
        {"spacing_mark", "\xE0\xA4\x95\xE0\xA4\xBE", "\"\xE0\xA4\x95\\xe0\\xa4\\xbe\""}, // U+0915 U+093E
        {"variation_selector", "A\xEF\xB8\x8F", "\"A\\xef\\xb8\\x8f\""},                 // U+FE0F
        {"tag_character", "A\xF3\xA0\x81\x81", "\"A\\xf3\\xa0\\x81\\x81\""},             // U+E0041
        {"plain", "PIANO", "PIANO"},
        {"trailing_no_break_space", "PIANO\xC2\xA0", "\"PIANO\\xc2\\xa0\""},            // U+00A0
        {"zero_width_space_inside", "PIA\xE2\x80\x8BNO", "\"PIA\\xe2\\x80\\x8bNO\""},   // U+200B
        {"zero_width_no_break_space", "PIA\xEF\xBB\xBFNO", "\"PIA\\xef\\xbb\\xbfNO\""}, // U+FEFF
        {"soft_hyphen", "PIA\xC2\xADNO", "\"PIA\\xc2\\xadNO\""},                        // U+00AD
        {"ideographic_space", "PIANO\xE3\x80\x80", "\"PIANO\\xe3\\x80\\x80\""},         // U+3000
        {"line_separator",
         "A\xE2\x80\xA8"
         "B",
         "\"A\\xe2\\x80\\xa8B\""},                                  // U+2028
        {"hangul_filler", "A\xE3\x85\xA4", "\"A\\xe3\\x85\\xa4\""}, // U+3164
        {"hangul_choseong_filler",
         "\xE1\x85\x9F"
         "A",
         "\"\\xe1\\x85\\x9fA\""},                                             // U+115F
        {"halfwidth_hangul_filler", "A\xEF\xBE\xA0", "\"A\\xef\\xbe\\xa0\""}, // U+FFA0
        {"blank_braille_pattern", "A\xE2\xA0\x80", "\"A\\xe2\\xa0\\x80\""},   // U+2800
        {"right_to_left_override",
         "A\xE2\x80\xAE"
         "BC",
         "\"A\\xe2\\x80\\xaeBC\""}, // U+202E
        {"right_to_left_mark",
         "A\xE2\x80\x8F"
         "B",
         "\"A\\xe2\\x80\\x8fB\""}, // U+200F
        {"right_to_left_isolate",
         "A\xE2\x81\xA7"
         "B",
         "\"A\\xe2\\x81\\xa7B\""}, // U+2067
        {"arabic_letter_mark",
         "A\xD8\x9C"
         "B",
         "\"A\\xd8\\x9cB\""},                                                 // U+061C
        {"japanese", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"}, // U+65E5 U+672C
        {"hebrew_letters", "\xD7\xA9\xD7\x9C", "\xD7\xA9\xD7\x9C"},           // U+05E9 U+05DC
        // What the lines put between names and counts.
        {"two_names_and_counts_in_one", "X (1), Y", "\"X (1), Y\""},
        {"comma_and_blank", "A, B", "\"A, B\""},
        {"blank_and_parenthesis", "A (B", "\"A (B\""},
        {"summary_line_in_a_name", "A : 1 fields in", "\"A : 1 fields in\""},
        {"quote_at_the_end", "AB\"", "\"AB\\\"\""},
        {"comma_alone", "A,B", "A,B"},
        {"parentheses_alone", "A(1)", "A(1)"},
        {"colon_without_blanks", "A:B", "A:B"},
        {"colon_with_one_blank", "A :B", "A :B"},
    };
    for (const auto& c : cases) {
        ASSERT_LE(c.plain.size(), 16u) << c.name;
        const std::string stored = stored_field(c.plain);
        std::string shown = "<";
        survey_add_name(&shown, reinterpret_cast<const unsigned char*>(stored.data()));
        EXPECT_EQ(shown, "<" + c.shown) << c.name;
    }
}

TEST(Survey, NamesThatLookAlikeShowApartOnATerminalAndThroughAPipe)
{
    // In the order they sort, the bytes of each in its comment.
    const std::vector<std::string> names = {
        "A : 1 fields in",   // 41 20 3A ...
        "Cafe\xCC\x81",      // 43 61 66 65 CC 81
        "Caf\xC3\xA9",       // 43 61 66 C3 A9
        "PIANO",             // 50 49 41 4E 4F
        "PIANO\xC2\xA0",     // 50 49 41 4E 4F C2 A0
        "PIA\xE2\x80\x8BNO", // 50 49 41 E2 80 8B 4E 4F
        "X (1), Y",          // 58 20 28 ...
        "\xE2\x80\xAE"
        "PIANO", // E2 80 AE 50 ...
    };
    const std::vector<std::string> shown = {
        "\"A : 1 fields in\"", "\"Cafe\\xcc\\x81\"",       "Caf\xC3\xA9",  "PIANO",
        "\"PIANO\\xc2\\xa0\"", "\"PIA\\xe2\\x80\\x8bNO\"", "\"X (1), Y\"", "\"\\xe2\\x80\\xaePIANO\"",
    };
    std::string bytes = "<";
    for (const std::string& n : names)
        bytes += record(stored_field(n));
    bytes += ">";
    // A directory and a file whose names would reorder the line after them.
    const std::string rlo = "\xE2\x80\xAE";
    const std::string bank = "Bank" + rlo + "2", lead = "Lead" + rlo + "1.afp";
    for (output_to out : {output_to::pipe, output_to::terminal}) {
        temp_tree tree;
        tree.write("f.afp", bytes);
        tree.write(bank + "/" + lead, "<" + record(k_piano) + ">");
        run_options options;
        options.out = out;
        run_result r = run_vlq(tree, {"-LIST"}, options);
        const std::string shown_rlo = out == output_to::terminal ? "\\xe2\\x80\\xae" : rlo;
        std::string f = "Program : f.afp";
        for (std::size_t i = 0; i < shown.size(); ++i)
            f += (i == 0 ? " : " : ", ") + shown[i] + " (1)";
        f += "\n";
        const std::string in_bank = dir_line(tree.root() + "/Bank" + shown_rlo + "2") + "Program : Lead" +
                                    shown_rlo + "1.afp : PIANO (1)\n";
        std::vector<std::string> summary;
        for (const std::string& n : shown)
            summary.push_back("\t" + n +
                              (n == "PIANO" ? " : 2 fields in 2 files\n" : " : 1 fields in 1 files\n"));
        const std::string body = tree.listing("").front() == "f.afp" ? f + in_bank : in_bank + f;
        EXPECT_EQ(r.out, k_survey_header + k_top + body + survey_total(summary, 2))
            << (out == output_to::pipe ? "pipe" : "terminal");
    }
}
#endif

TEST(Survey, ListsEveryNameAndChangesNothing)
{
    temp_tree tree;
    const std::vector<std::string> files = {"Lead.afp",      "Pad.afi",      "ReadOnly.afp", "Locked.afi",
                                            "Bank1/Odd.afp", "Bank1/No.afi", "notes.txt"};
    const std::vector<std::string> bytes = {
        "hd" + record(k_piano) + "x" + record(k_strings) + record(k_piano) + "tl",
        record(field("", 0)) + record(k_piano_blanks) + "z",
        record(k_strings) + "z",
        record(k_piano) + "z",
        record(k_piano_after_fill) + record(k_escape) + record(k_piano) + "z",
        "nothing in here",
        record(k_piano) + "z",
    };
    for (std::size_t i = 0; i < files.size(); ++i)
        tree.write(files[i], bytes[i]);
    age(tree, files);
    tree.chmod("ReadOnly.afp", 0444);
#ifndef _WIN32
    // Windows has no permission bit that denies reading.
    tree.chmod("Locked.afi", 0);
#endif
    tree.give_away();
    run_result r = run_vlq(tree, {"-LIST"}, "", true);
    tree.chmod("Locked.afi", 0644);

    // What each entry of the top directory prints; Bank1 prints its own two
    // files in either order.
    std::map<std::string, std::string> lines = {
        {"Lead.afp", "Program : Lead.afp : PIANO (2), STRINGS (1)\n"},
        {"Pad.afi", "Multisample : Pad.afi : \"\" (1), \"PIANO           \" (1)\n"},
        {"ReadOnly.afp", "Program : ReadOnly.afp : STRINGS (1)\n"},
#ifdef _WIN32
        {"Locked.afi", "Multisample : Locked.afi : PIANO (1)\n"},
#else
        {"Locked.afi", "Impossible d'ouvrir le fichier " + tree.full("Locked.afi") +
                           "\nMultisample : Locked.afi : Error \n"},
#endif
    };
    const std::string odd = "Program : Odd.afp : \"PIANO\\x00\\x00X\" (1), \"A\\x1b[2J\" (1), PIANO (1)\n";
    const std::string none = "Multisample : No.afi ... \n";
    const std::vector<std::string> entries = {"Lead.afp", "Pad.afi", "ReadOnly.afp", "Locked.afi", "Bank1"};
    std::vector<std::string> allowed;
    for (const std::string& bank1 : {odd + none, none + odd}) {
        lines["Bank1"] = dir_line(tree.full("Bank1")) + bank1;
        const auto line_of = [&](const std::string& IN_entry, bool) { return lines.at(IN_entry); };
        for (const std::string& body : in_any_order(entries, line_of))
            allowed.push_back(k_survey_header + k_top + body);
    }
#ifdef _WIN32
    const std::string piano = "\tPIANO : 4 fields in 3 files\n";
    const int read = 6;
#else
    const std::string piano = "\tPIANO : 3 fields in 2 files\n";
    const int read = 5;
#endif
    // Sorted by name, byte for byte: the empty name first, then the names
    // that begin alike, shortest first.
    const std::string summary =
        survey_total({"\t\"\" : 1 fields in 1 files\n", "\t\"A\\x1b[2J\" : 1 fields in 1 files\n", piano,
                      "\t\"PIANO\\x00\\x00X\" : 1 fields in 1 files\n",
                      "\t\"PIANO           \" : 1 fields in 1 files\n", "\tSTRINGS : 2 fields in 2 files\n"},
                     read);
    for (std::string& a : allowed)
        a += summary;
    EXPECT_TRUE(is_one_of(r.out, allowed));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_untouched(tree, files, bytes, "survey");
}

TEST(Survey, AFileMetTwiceIsListedEachTimeAndCountedOnce)
{
    temp_tree tree;
    const std::string bytes = "<" + record(k_piano) + record(k_piano) + ">";
    tree.write("b1/g.afp", bytes);
    tree.hardlink("b1/g.afp", "b2/h.afi");
    age(tree, {"b1/g.afp"});
    run_result r = run_vlq(tree, {"-LIST"});
    const auto block = [&](const std::string& IN_dir, bool) {
        return dir_line(tree.full(IN_dir)) + (IN_dir == "b1" ? "Program : g.afp" : "Multisample : h.afi") +
               " : PIANO (2)\n";
    };
    std::vector<std::string> allowed;
    for (const std::string& body : in_any_order({"b1", "b2"}, block))
        allowed.push_back(k_survey_header + k_top + body +
                          survey_total({"\tPIANO : 2 fields in 1 files\n"}, 2));
    EXPECT_TRUE(is_one_of(r.out, allowed));
    expect_untouched(tree, {"b1/g.afp", "b2/h.afi"}, {bytes, bytes}, "hard links");
}

TEST(Survey, ManyNamesInOneFileKeepTheOrderFirstMetAndTheirCounts)
{
    // Twenty names of two letters, NT down to NA, then NA up to NS again: the
    // file lists them from NT, the summary from NA.
    std::string bytes, line = "Program : f.afp", summary;
    for (char c = 'T'; c >= 'A'; --c) {
        bytes += record(field(std::string{c, 'N'}.c_str(), 2)) + "-";
        line += std::string(c == 'T' ? " : N" : ", N") + c + (c == 'T' ? " (1)" : " (2)");
    }
    for (char c = 'A'; c <= 'S'; ++c) {
        bytes += record(field(std::string{c, 'N'}.c_str(), 2));
        summary += std::string("\tN") + c + " : 2 fields in 1 files\n";
    }
    summary += "\tNT : 1 fields in 1 files\n";
    temp_tree tree;
    tree.write("f.afp", bytes);
    run_result r = run_vlq(tree, {"-LIST"});
    EXPECT_EQ(r.out, k_survey_header + k_top + line + "\n\n\n Found 20 bank names\n" + summary +
                         "\n Read 1 files\n");
}

TEST(Survey, TheSummaryIsSortedByTheNamesAsTheyRead)
{
    // Plain AB and BA lie in a file as BA and AB: sorted as stored, they
    // would swap.
    temp_tree tree;
    tree.write("f.afp", record(field("AB", 2)) + record(field("BA", 2)) + record(field("AB", 2)) + "z");
    run_result r = run_vlq(tree, {"-LIST"});
    EXPECT_EQ(r.out, k_survey_header + k_top + "Program : f.afp : BA (2), AB (1)\n" +
                         survey_total({"\tAB : 1 fields in 1 files\n", "\tBA : 2 fields in 1 files\n"}, 1));
}

#ifndef _WIN32
TEST(Survey, NamesBeyondAsciiShowAsTextSortByTheirBytesAndCanBeTypedBack)
{
    // Café in UTF-8 (43 61 66 C3 A9) and in Latin-1 (43 61 66 E9), Zoë (5A 6F
    // C3 AB). Sorted by their bytes Café comes first; sorted as they show, the
    // quoted "Caf\xe9" would.
    const std::string cafe = field("aC\xC3\x66\0\xA9", 6);
    const std::string cafe_latin1 = field("aC\xE9\x66", 4);
    const std::string zoe = field("oZ\xAB\xC3", 4);
    const std::string bytes = "<" + record(cafe_latin1) + record(cafe) + record(zoe) + record(cafe) + ">";
    for (output_to out : {output_to::pipe, output_to::terminal}) {
        temp_tree tree;
        tree.write("f.afp", bytes);
        run_options options;
        options.out = out;
        run_result r = run_vlq(tree, {"-LIST"}, options);
        EXPECT_EQ(r.out, k_survey_header + k_top +
                             "Program : f.afp : \"Caf\\xe9\" (1), Caf\xC3\xA9 (2), Zo\xC3\xAB (1)\n" +
                             survey_total({"\tCaf\xC3\xA9 : 2 fields in 1 files\n",
                                           "\t\"Caf\\xe9\" : 1 fields in 1 files\n",
                                           "\tZo\xC3\xAB : 1 fields in 1 files\n"},
                                          1))
            << (out == output_to::pipe ? "pipe" : "terminal");
    }
    // Given to a rename as it shows, a name renames the fields that showed it.
    temp_tree tree;
    tree.write("f.afp", bytes);
    run_result r = run_vlq(tree, {"Caf\xC3\xA9", "GRAND"});
    EXPECT_EQ(r.out, run_header("Caf\xC3\xA9", "GRAND") + k_top + "Program : f.afp : 2 patchs\n" + total(1));
    EXPECT_EQ(tree.read("f.afp"),
              "<" + record(cafe_latin1) + record(k_grand) + record(zoe) + record(k_grand) + ">");
}

// Wine, where the Windows build is tested, has neither named pipes nor links
// to devices in its trees.
TEST(Survey, PipesAndDevicesNamedLikeCandidatesDoNotWait)
{
    temp_tree tree;
    tree.mkfifo("pipe.afp");
    tree.symlink("/dev/zero", "zero.afi");
    run_result r = run_vlq(tree, {"-LIST"});
    const std::vector<std::string> lines = {"Program : pipe.afp ... \n", "Multisample : zero.afi ... \n"};
    const auto line_of = [](const std::string& IN_line, bool) { return IN_line; };
    std::vector<std::string> allowed;
    for (const std::string& body : in_any_order(lines, line_of))
        allowed.push_back(k_survey_header + k_top + body + survey_total({}, 2));
    EXPECT_TRUE(is_one_of(r.out, allowed));
}

// Windows does not let a process's current directory be removed.
TEST(Survey, CurrentDirectoryRemovedBeforeTheRunGivesMinusOne)
{
    temp_tree tree;
    tree.mkdir("gone");
    run_options options;
    options.rel = "gone";
    options.remove_dir = true;
    run_result r = run_vlq(tree, {"-LIST"}, options);
    EXPECT_EQ(r.out, k_survey_header + survey_total({}, -1));
    EXPECT_EQ(r.status, 0);
}
#endif

#ifdef VLQ_FAULT_SHIM
TEST(Survey, FailingReadsAreReportedAndNothingIsOpenedForWriting)
{
    const std::string gap(20, 'g');
    const std::string three = record(k_piano) + gap + record(k_strings) + gap + record(k_piano) + gap;
    // Over one chunk of the scan: the first field is read before the second
    // chunk's read fails.
    const std::string two_chunks = record(k_piano) + std::string(std::size_t{1} << 20, 'f') + record(k_piano);
    const std::string read_fail = "Impossible de lire le fichier ";
    const std::string error = "Program : f.afp : Error \n";
    struct {
        const char* name;
        std::string faults;
        std::string before;
        std::string message; // before the file's line; empty: none
        std::string line;
        std::vector<std::string> names;
        int read;
    } cases[] = {
        // Every open for writing fails, as on a read-only medium.
        {"read_only_medium",
         "open=EROFS",
         three,
         "",
         "Program : f.afp : PIANO (2), STRINGS (1)\n",
         {"\tPIANO : 2 fields in 1 files\n", "\tSTRINGS : 1 fields in 1 files\n"},
         1},
        {"read_fails", "readonly,read=1:EIO", three, read_fail, error, {}, 0},
        {"read_fails_after_a_chunk_with_a_name", "readonly,read=2:EIO", two_chunks, read_fail, error, {}, 0},
        {"file_shrank_after_its_status",
         "readonly,shrink=70",
         three,
         "",
         "Program : f.afp : PIANO (1)\n",
         {"\tPIANO : 1 fields in 1 files\n"},
         1},
        {"interrupted_reads_retried",
         "readonly,eintr",
         three,
         "",
         "Program : f.afp : PIANO (2), STRINGS (1)\n",
         {"\tPIANO : 2 fields in 1 files\n", "\tSTRINGS : 1 fields in 1 files\n"},
         1},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write("f.afp", c.before);
        age(tree, {"f.afp"});
        run_options options;
        options.env = {"LD_PRELOAD=" VLQ_FAULT_SHIM, "VLQ_FAULTS=" + c.faults,
                       "ASAN_OPTIONS=verify_asan_link_order=0"};
        run_result r = run_vlq(tree, {"-LIST"}, options);
        const std::string message = c.message.empty() ? "" : c.message + tree.full("f.afp") + "\n";
        EXPECT_EQ(r.out, k_survey_header + k_top + message + c.line + survey_total(c.names, c.read))
            << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        expect_untouched(tree, {"f.afp"}, {c.before}, c.name);
    }
}
#endif
