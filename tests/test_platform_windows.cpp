// What a Windows user meets: network folders, names outside ASCII in the
// report and in the files, consoles of any code page, files in use.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "rename.h"
#include "file_patcher.h"
#include "survey.h"
#include "test_support.h"

namespace {

const std::string k_banner = "vlq 1.0.0 - bank name replacer for program and multisample files\n\n";

// The expected field bytes below are those of code page 1252, the ANSI code
// page of Western European systems and of Wine under an English or C locale.
bool code_page_is_1252()
{
    return GetACP() == 1252;
}

// Names in UTF-8, written out byte by byte.
const std::string k_flute = "Fl\xC3\xBBte";              // Flûte
const std::string k_bass_euro = "Bass\xE2\x82\xAC";      // Bass€
const std::string k_dur = "D\xC3\xBCr";                  // Dür
const std::string k_helene = "H\xC3\xA9l\xC3\xA8ne.afi"; // Hélène.afi

// The same names as bank name fields of code page 1252, in stored order.
const std::string k_flute_field = field("lFt\xFB\0e", 6);     // 46 6C FB 74 65
const std::string k_bass_euro_field = field("aBss\0\x80", 6); // 42 61 73 73 80

} // namespace

TEST(WindowsPaths, NetworkFoldersAndLongPathsKeepTheirPrefix)
{
    // Wine cannot start a process in a network folder, so the walk runs here.
    struct {
        const char* name;
        bool at_share_root; // else in its folder "top"; with no share, a long path
    } cases[] = {
        {"given_a_long_path", false},
        {"started_in_a_folder_of_a_share", false},
        {"started_at_the_root_of_a_share", true},
    };
    wchar_t saved[MAX_PATH + 1];
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH + 1, saved), 0u);
    std::memcpy(scr_oldname, k_piano.data(), 16);
    std::memcpy(scr_newname, k_grand.data(), 16);
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write("top/Bank1/Lead.afp", "<" + record(k_piano) + ">");
        tree.write("top/Bank1/held.afi", "<" + record(k_piano) + ">");
        held_file writer(tree, "top/Bank1/held.afi", true);
        const bool long_path = std::string(c.name) == "given_a_long_path";
        wine_share share(tree);
        if (!long_path && share.path().empty())
            GTEST_SKIP() << "network folders are made through Wine's drive mappings";
        std::string start = ".", top = share.path() + "\\top", expected = "\nDirectory : . \n";
        if (long_path) {
            start = top = "\\\\?\\" + tree.full("top");
            expected = dir_line(top);
        } else {
            ASSERT_TRUE(SetCurrentDirectoryA(c.at_share_root ? share.path().c_str() : top.c_str())) << c.name;
            if (c.at_share_root)
                expected += dir_line(top);
        }
        expected += dir_line(top + "\\Bank1");
        const std::string lead = "Program : Lead.afp : 1 patchs\n";
        const std::string held = "Impossible d'ouvrir le fichier " + top + "\\Bank1\\held.afi\n" +
                                 "Multisample : held.afi : Error \n";
        testing::internal::CaptureStdout();
        int result = process_dir(start.c_str());
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        SetCurrentDirectoryW(saved);
        EXPECT_TRUE(out == expected + lead + held || out == expected + held + lead) << c.name << ":\n" << out;
        EXPECT_EQ(result, 1) << c.name;
        EXPECT_EQ(tree.read("top/Bank1/Lead.afp"), "<" + record(k_grand) + ">") << c.name;
        EXPECT_EQ(tree.read("top/Bank1/held.afi"), "<" + record(k_piano) + ">") << c.name;
    }
}

TEST(WindowsNames, RedirectedReportIsUtf8AndFieldsHoldTheAnsiCodePage)
{
    if (!code_page_is_1252())
        GTEST_SKIP() << "the expected fields are those of code page 1252";
    struct {
        const char* name;
        output_to out;
        std::vector<std::string> args;
        std::string echo_old, echo_new;
        std::string before, after; // the bank name field of Dür\Flûte.afp
    } cases[] = {
        {"accented_folder_file_and_names_to_a_file",
         output_to::file,
         {k_flute, k_bass_euro},
         k_flute,
         k_bass_euro,
         k_flute_field,
         k_bass_euro_field},
        // Éléphant-à-trompe: 17 characters, 16 bytes kept, 19 in UTF-8.
        {"names_cut_at_sixteen_bytes_of_the_code_page_to_a_pipe",
         output_to::pipe,
         {"\xC3\x89l\xC3\xA9phant-\xC3\xA0-trompe", k_flute},
         "\xC3\x89l\xC3\xA9phant-\xC3\xA0-tromp",
         k_flute,
         "l\xC9p\xE9"
         "ahtn\xE0-t-orpm", // C9 6C E9 70 68 61 6E 74 2D E0 2D 74 72 6F 6D 70
         k_flute_field},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write(k_dur + "/" + k_flute + ".afp", "<" + record(c.before) + ">");
        tree.write(k_helene, "<" + record(c.before) + ">");
        held_file writer(tree, k_helene, true);
        run_options options;
        options.out = c.out;
        run_result r = run_vlq(tree, c.args, options);
        const std::string head = run_header(c.echo_old, c.echo_new) + k_top;
        const std::string dur = dir_line(tree.full(k_dur)) + "Program : " + k_flute + ".afp : 1 patchs\n";
        const std::string helene = "Impossible d'ouvrir le fichier " + tree.full(k_helene) +
                                   "\nMultisample : " + k_helene + " : Error \n";
        EXPECT_TRUE(r.out == head + dur + helene + total(1) || r.out == head + helene + dur + total(1))
            << c.name << ":\n"
            << r.out;
        EXPECT_EQ(tree.read(k_dur + "/" + k_flute + ".afp"), "<" + record(c.after) + ">") << c.name;
        EXPECT_EQ(tree.read(k_helene), "<" + record(c.before) + ">") << c.name;
    }
}

TEST(WindowsNames, ConsoleShowsEveryCharacterWhateverItsCodePage)
{
    if (!code_page_is_1252())
        GTEST_SKIP() << "the expected fields are those of code page 1252";
    // The two default consoles, the ANSI one and UTF-8; none of the first
    // three has both the euro sign and u with circumflex.
    for (unsigned code_page : {437u, 850u, 1252u, 65001u}) {
        temp_tree tree;
        tree.write(k_dur + "/" + k_flute + ".afp", "<" + record(k_flute_field) + ">");
        run_options options;
        options.out = output_to::terminal;
        options.code_page = code_page;
        run_result r = run_vlq(tree, {k_flute, "Bass\t\xE2\x82\xAC"}, options);
        // The console turns tabs into blanks; a tab in a name is shown as an escape.
        EXPECT_EQ(r.out, k_banner + "        Old bank name : " + k_flute +
                             "\n        New bank name : Bass\\t\xE2\x82\xAC\n\n" + k_top +
                             dir_line(tree.full(k_dur)) + "Program : " + k_flute + ".afp : 1 patchs\n" +
                             total(1))
            << "code page " << code_page;
        EXPECT_EQ(r.status, 0) << "code page " << code_page;
        // 42 61 73 73 09 80
        EXPECT_EQ(tree.read(k_dur + "/" + k_flute + ".afp"), "<" + record(field("aBss\x80\t", 6)) + ">")
            << "code page " << code_page;
    }
}

TEST(WindowsNames, ControlsInNamesAreEscapedOnTheConsolePrintableCharactersAreNot)
{
    struct {
        const char* name;
        std::string file;  // UTF-8
        std::string shown; // on the console
    } cases[] = {
        {"c1_csi",
         "A\xC2\x9B"
         "2J.afp",
         "A\\xc2\\x9b2J.afp"},
        {"c1_next_line", "X\xC2\x85.afp", "X\\xc2\\x85.afp"},
        {"accented", "Caf\xC3\xA9.afp", "Caf\xC3\xA9.afp"},
        {"euro_sign", k_bass_euro + ".afp", k_bass_euro + ".afp"},
        // A right-to-left override would reorder the rest of the line.
        {"right_to_left_override",
         "A\xE2\x80\xAE"
         "B.afp",
         "A\\xe2\\x80\\xaeB.afp"},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write(c.file, "<" + record(k_piano) + ">");
        run_options options;
        options.out = output_to::terminal;
        run_result r = run_vlq(tree, {"PIANO", "GRAND"}, options);
        // The console turns tabs into blanks.
        EXPECT_EQ(r.out, k_banner + "        Old bank name : PIANO\n        New bank name : GRAND\n\n" +
                             k_top + "Program : " + c.shown + " : 1 patchs\n" + total(1))
            << c.name;
        EXPECT_EQ(tree.read(c.file), "<" + record(k_grand) + ">") << c.name;
    }
}

TEST(WindowsNames, NameTheAnsiCodePageCannotHoldIsRefused)
{
    if (!code_page_is_1252())
        GTEST_SKIP() << "which names code page 1252 cannot hold";
    const std::string lodz_japan = "\xC5\x81\xC3\xB3"
                                   "d\xC5\xBA\xE6\x97\xA5\xE6\x9C\xAC"; // Łódź日本
    const std::string lodz = "\xC5\x81\xC3\xB3"
                             "d\xC5\xBA";                 // Łódź
    const std::string japan = "\xE6\x97\xA5\xE6\x9C\xAC"; // 日本
    const std::string omega = "\xCE\xA9mega";             // Ωmega
    auto refused = [](const std::string& IN_name) {
        return "Impossible de convertir le nom " + IN_name + " dans la page de codes ANSI\n";
    };
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string messages;
    } cases[] = {
        {"new_name_with_characters_the_code_page_lacks", {"PIANO", lodz_japan}, refused(lodz_japan)},
        {"old_name_of_look_alikes_only", {lodz, "GRAND"}, refused(lodz)},
        {"both_names", {japan, omega}, refused(japan) + refused(omega)},
    };
    // Fields that a lossy form of a refused old name would match: with
    // look-alikes (4C F3 64 7A) or question marks (3F F3 64 3F, and 3F 3F).
    const std::string bytes = "<" + record(k_piano) + record(field("\xF3Lzd", 4)) +
                              record(field("\xF3\x3F\x3F"
                                           "d",
                                           4)) +
                              record(field("\x3F\x3F", 2)) + ">";
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write("f.afp", bytes);
        run_result r = run_vlq(tree, c.args);
        EXPECT_EQ(r.out, k_banner + c.messages) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(tree.read("f.afp"), bytes) << c.name;
    }
}

TEST(WindowsNames, SurveyShowsCharactersOfTheAnsiCodePageAsTextEveryOtherByteEscaped)
{
    if (!code_page_is_1252())
        GTEST_SKIP() << "the fields are read in code page 1252";
    // The bytes of each field in plain order are in its comment; ABCDEFGHIJKLMNO
    // and E9 are BADCFEHGJILKNM, E9 and O in stored order.
    struct {
        const char* name;
        std::string stored;
        std::string shown; // UTF-8
    } cases[] = {
        {"ascii", field("rOag\0n", 6), "Organ"},                                          // 4F 72 67 61 6E
        {"accented", field("aC\xE9\x66", 4), "Caf\xC3\xA9"},                              // 43 61 66 E9
        {"accents_at_both_ends", field("t\xC9\0\xE9", 4), "\xC3\x89t\xC3\xA9"},           // C9 74 E9
        {"euro_sign", k_bass_euro_field, "Bass\xE2\x82\xAC"},                             // 42 61 73 73 80
        {"letters_among_the_c1_positions", field("X\x8A\0\x9F", 4), "\xC5\xA0X\xC5\xB8"}, // 8A 58 9F
        // Characters that show nothing of their own, and what the lines
        // put between names and counts.
        {"no_break_space", field("\xA0X\0Y", 4), "\"X\\xa0Y\""},    // 58 A0 59
        {"soft_hyphen", field("\xADX\0Y", 4), "\"X\\xadY\""},       // 58 AD 59
        {"two_names_in_one", field(" X1(,)Y ", 8), "\"X (1), Y\""}, // 58 20 28 31 29 2C 20 59
        {"quote_inside", field("\"A\0B", 4), "\"A\\\"B\""},         // 41 22 42
        {"last_byte", field("\xFFX", 2), "X\xC3\xBF"},              // 58 FF
        {"character_at_the_sixteenth_byte", "BADCFEHGJILKNM\xE9O", "ABCDEFGHIJKLMNO\xC3\xA9"},
        // A name written in UTF-8 elsewhere reads as two characters per accent
        // here, and is typed back as such.
        {"utf8_accent", field("aC\xC3\x66\0\xA9", 6), "Caf\xC3\x83\xC2\xA9"},  // 43 61 66 C3 A9
        {"utf8_c1_control", field("\xC2XY\x9B", 4), "X\xC3\x82\xE2\x80\xBAY"}, // 58 C2 9B 59
        // The five bytes the code page leaves undefined, and controls.
        {"undefined_bytes", field("\x81X\x8F\x8D\x9D\x90\0Y", 8), // 58 81 8D 8F 90 9D 59
         "\"X\\x81\\x8d\\x8f\\x90\\x9dY\""},
        {"c0_control", field("\tX\0Y", 4), "\"X\\x09Y\""}, // 58 09 59
        {"delete", field("\x7FX", 2), "\"X\\x7f\""},       // 58 7F
        // Quoted for what lies around the characters, which still show as text.
        {"trailing_blank", field("aC\xE9\x66\0 ", 6), "\"Caf\xC3\xA9 \""},               // 43 61 66 E9 20
        {"leading_quote", field("\xC9\"\xE9t\0\"", 6), "\"\\\"\xC3\x89t\xC3\xA9\\\"\""}, // 22 C9 74 E9 22
        {"bytes_after_the_zero_fill", field("\0\x80\0X", 4), "\"\xE2\x82\xAC\\x00X\""},  // 80 00 58
        {"undefined_byte_after_an_accent", field("aC\xE9\x66\0\x81", 6),                 // 43 61 66 E9 81
         "\"Caf\xC3\xA9\\x81\""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.stored.size(), 16u) << c.name;
        std::string shown = "<";
        survey_add_name(&shown, reinterpret_cast<const unsigned char*>(c.stored.data()));
        EXPECT_EQ(shown, "<" + c.shown) << c.name;
    }
}

// Run by its own test under a Japanese locale, in which Wine's ANSI code page
// is 932, of characters of one and two bytes.
TEST(WindowsNames, SurveyInCodePage932ShowsCharactersOfOneAndTwoBytes)
{
    if (GetACP() != 932)
        GTEST_SKIP() << "the fields are read in code page 932";
    // The bytes of each field in plain order are in its comment; ABCDEFGHIJKLMNO
    // and 82 are BADCFEHGJILKNM, 82 and O in stored order.
    struct {
        const char* name;
        std::string stored;
        std::string shown; // UTF-8
    } cases[] = {
        {"two_bytes", field("\xA0\x82", 2), "\xE3\x81\x82"},             // 82 A0, U+3042
        {"second_byte_a_backslash", field("\\\x95", 2), "\xE8\xA1\xA8"}, // 95 5C, U+8868
        {"one_byte_beyond_ascii", field("\xB1X", 2), "X\xEF\xBD\xB1"},   // 58 B1, U+FF71
        {"two_bytes_ending_at_the_sixteenth", "BADCFEHGJILKNM\xA0\x82", "ABCDEFGHIJKLMN\xE3\x81\x82"},
        {"cut_after_the_first_byte", "BADCFEHGJILKNM\x82O", "\"ABCDEFGHIJKLMNO\\x82\""},
        {"first_byte_then_a_blank", field(" \x82\0X", 4), "\"\\x82 X\""}, // 82 20 58
        // U+2252 has two forms; a rename stores the first, so only it shows
        // as the character.
        {"character_of_two_forms", field("\xE0\x81", 2), "\xE2\x89\x92"},                       // 81 E0
        {"its_other_form", field("\x90\x87", 2), "\"\\x87\\x90\""},                             // 87 90
        {"quoted_with_a_backslash_as_second_byte", field("\\\x95\0 ", 4), "\"\xE8\xA1\xA8 \""}, // 95 5C 20
        // U+3000, a space: both of its bytes escaped, though the second
        // alone would be an @.
        {"ideographic_space", field("\x81X\0@", 4), "\"X\\x81\\x40\""}, // 58 81 40
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.stored.size(), 16u) << c.name;
        std::string shown = "<";
        survey_add_name(&shown, reinterpret_cast<const unsigned char*>(c.stored.data()));
        EXPECT_EQ(shown, "<" + c.shown) << c.name;
    }
}

TEST(WindowsNames, SurveyShowsNamesOnAConsoleAndRedirectedSortedByTheirBytes)
{
    if (!code_page_is_1252())
        GTEST_SKIP() << "the fields are read in code page 1252";
    // Bassé (42 61 73 73 E9), Bass€ (42 61 73 73 80), X and an undefined byte
    // (58 81), Café in code page 1252 (43 61 66 E9) and in UTF-8 (43 61 66 C3
    // A9). Sorted by their bytes Bass€ comes before Bassé; sorted as they
    // show, in UTF-8, the quoted name would come first and Bassé before Bass€.
    const std::string bass_e = field("aBss\0\xE9", 6);
    const std::string x_undefined = field("\x81X", 2);
    const std::string cafe = field("aC\xE9\x66", 4);
    const std::string cafe_utf8 = field("aC\xC3\x66\0\xA9", 6);
    const std::string bytes = "<" + record(bass_e) + record(k_bass_euro_field) + record(x_undefined) +
                              record(cafe) + record(cafe_utf8) + ">";
    const auto report = [](const std::string& IN_tab) {
        return "vlq 1.0.0 - bank name replacer for program and multisample files\n\n" + IN_tab +
               "Listing bank names, no file is changed\n\n" + k_top +
               "Program : f.afp : Bass\xC3\xA9 (1), Bass\xE2\x82\xAC (1), \"X\\x81\" (1), Caf\xC3\xA9 (1), "
               "Caf\xC3\x83\xC2\xA9 (1)\n\n\n Found 5 bank names\n" +
               IN_tab + "Bass\xE2\x82\xAC : 1 fields in 1 files\n" + IN_tab +
               "Bass\xC3\xA9 : 1 fields in 1 files\n" + IN_tab +
               "Caf\xC3\x83\xC2\xA9 : 1 fields in 1 files\n" + IN_tab +
               "Caf\xC3\xA9 : 1 fields in 1 files\n" + IN_tab + "\"X\\x81\" : 1 fields in 1 files\n" +
               "\n Read 1 files\n";
    };
    struct {
        const char* name;
        output_to out;
        unsigned code_page;
        std::string tab; // the console turns tabs into blanks
    } cases[] = {
        {"pipe", output_to::pipe, 0, "\t"},
        {"file", output_to::file, 0, "\t"},
        {"console_without_the_euro_sign", output_to::terminal, 850, "        "},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write("f.afp", bytes);
        run_options options;
        options.out = c.out;
        options.code_page = c.code_page;
        run_result r = run_vlq(tree, {"-LIST"}, options);
        EXPECT_EQ(r.out, report(c.tab)) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(tree.read("f.afp"), bytes) << c.name;
    }
    // Given to a rename as it shows, a name renames the field that showed it.
    temp_tree tree;
    tree.write("f.afp", bytes);
    run_result r = run_vlq(tree, {"Caf\xC3\xA9", "GRAND"});
    EXPECT_EQ(r.out, run_header("Caf\xC3\xA9", "GRAND") + k_top + "Program : f.afp : 1 patchs\n" + total(1));
    EXPECT_EQ(tree.read("f.afp"), "<" + record(bass_e) + record(k_bass_euro_field) + record(x_undefined) +
                                      record(k_grand) + record(cafe_utf8) + ">");
}

namespace {

const std::string k_prompt = "Press a key to close this window.";

// Far beyond what a run takes, even on a loaded machine: a run that waits
// for a key no one presses fails instead of holding the tests.
constexpr long k_console_limit_ms = 120000;

} // namespace

TEST(WindowsConsole, InAConsoleOfItsOwnTheReportIsFollowedByAPromptAndTheToolWaitsForAKey)
{
    // Double-clicked, the tool has no arguments; a shortcut may give some.
    const std::string survey = k_survey_header + k_top + "Program : f.afp : PIANO (1)\n" +
                               survey_total({"\tPIANO : 1 fields in 1 files\n"}, 1);
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string report;
    } cases[] = {
        {"double_clicked", {}, k_banner + k_usage},
        // The console shows tabs as blanks.
        {"shortcut_to_a_survey", {"-LIST"}, survey},
    };
    for (auto& c : cases) {
        for (std::size_t at = c.report.find('\t'); at != std::string::npos; at = c.report.find('\t', at))
            c.report.replace(at, 1, "        ");
        temp_tree tree;
        tree.write("f.afp", "<" + record(k_piano) + ">");
        run_options options;
        options.out = output_to::terminal;
        options.console = console_as::own;
        options.key_after = k_prompt;
        options.timeout_ms = k_console_limit_ms;
        run_result r = run_vlq(tree, c.args, options);
        // The console host says on its standard error when the tool did not
        // wait for Q: when the X pressed before it started, a release of
        // Enter or Shift alone ended it.
        EXPECT_EQ(r.out, c.report + "\n" + k_prompt) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_FALSE(r.timed_out) << c.name;
    }
}

TEST(WindowsConsole, FromAShellRedirectedOrUnderCiTheToolEndsAtOnceWithoutAPrompt)
{
    struct {
        const char* name;
        console_as console;
        std::vector<std::string> env;
    } cases[] = {
        {"started_from_a_shell", console_as::shared, {}},
        {"own_console_input_from_nul", console_as::own_input_nul, {}},
        {"own_console_output_to_a_pipe", console_as::own_output_pipe, {}},
        {"own_console_ci_set", console_as::own, {"CI=true"}},
        {"own_console_ci_set_empty", console_as::own, {"CI="}},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        run_options options;
        options.out = output_to::terminal;
        options.console = c.console;
        options.env = c.env;
        options.timeout_ms = k_console_limit_ms;
        run_result r = run_vlq(tree, {}, options);
        // Output to a pipe comes before the screen, which then shows nothing.
        // A tool that waited for a key would be ended by the console host.
        EXPECT_EQ(r.out, k_banner + k_usage) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_FALSE(r.timed_out) << c.name;
    }
}

TEST(WindowsFiles, FileHeldOpenForWritingByAnotherProgramIsLeftAlone)
{
    const std::string bytes = "<" + record(k_piano) + ">";
    struct {
        const char* name;
        bool write;
        std::string line;
        int changed;
        std::string after;
    } cases[] = {
        {"held_for_writing", true, "Program : x.afp : Error \n", 0, bytes},
        {"held_for_reading", false, "Program : x.afp : 1 patchs\n", 1, "<" + record(k_grand) + ">"},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write("x.afp", bytes);
        held_file holder(tree, "x.afp", c.write);
        run_result r = run_vlq(tree, {"PIANO", "GRAND"});
        const std::string message =
            c.write ? "Impossible d'ouvrir le fichier " + tree.full("x.afp") + "\n" : "";
        EXPECT_EQ(r.out, run_header("PIANO", "GRAND") + k_top + message + c.line + total(c.changed))
            << c.name;
        EXPECT_EQ(tree.read("x.afp"), c.after) << c.name;
    }
}
