/*
 * Runs the vlq tool on small temporary trees and compares its report, its error output, its exit
 * status and the bytes left in the files with values spelled out here. A test typically builds a
 * temp_tree, writes files whose bank name fields sit in records, calls run_vlq with arguments and,
 * where the surroundings matter, run_options, then reads the files back. The CommandLine tests
 * vary the arguments, the Output tests where the report goes. Fields are given in stored order,
 * the two bytes of each pair swapped: PIANO is I, P, N, A, a zero and O, and the length is passed
 * because of that zero.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// The --version case below spells the same line out again with a single newline, so a new version
// number has to be changed in both.
const std::string k_banner = "vlq 1.0.0 - bank name replacer for program and multisample files\n\n";

} // namespace

TEST(CommandLine, WrongArgumentCountShowsUsageAndTouchesNothing)
{
    // The field holds PIANO, so a run that went ahead with PIANO and GRAND would change these
    // bytes and fail the last check.
    const std::string bytes = record(field("IPNA\0O", 6)) + "z";
    // A valid -R in third place does not excuse a fourth argument, nor does a leading -ALL excuse
    // five.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"PIANO"}, {"PIANO", "GRAND", "-R", "extra"}, {"-ALL", "GRAND", "-R", "x", "y"}};
    for (const auto& args : cases) {
        temp_tree tree;
        tree.write("f.afp", bytes);
        run_result r = run_vlq(tree, args);
        EXPECT_EQ(r.out, k_banner + k_usage) << args.size() << " arguments";
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(tree.read("f.afp"), bytes);
    }
}

TEST(CommandLine, AThirdArgumentOtherThanExactlyMinusRShowsUsageAndTouchesNothing)
{
    // Taken for no switch at all, each of them would walk and change the
    // whole tree: -r and /R ask for the opposite, a dry run for no change.
    const std::string bytes = record(field("IPNA\0O", 6)) + "z";
    // Eleven third arguments by two first ones make 22 runs. The empty string is an argument all
    // the same, so it must not pass for a run with two.
    for (const char* third : {"-r", "/R", "R", "-Rx", "-R ", "--dry-run", "-n", "", "-ALL", "-LIST", "PIANO"})
        for (const char* first : {"PIANO", "-ALL"}) {
            temp_tree tree;
            tree.write("f.afp", bytes);
            // The second file lies in a folder and has the other extension, so a run that walks is
            // caught as well as one that stays at the top.
            tree.write("sub/g.afi", bytes);
            run_result r = run_vlq(tree, {first, "GRAND", third});
            EXPECT_EQ(r.out, k_banner + k_usage) << first << " GRAND \"" << third << "\"";
            EXPECT_EQ(r.err, "") << third;
            EXPECT_EQ(r.status, 0) << third;
            EXPECT_EQ(tree.read("f.afp"), bytes) << third;
            EXPECT_EQ(tree.read("sub/g.afi"), bytes) << third;
        }
}

TEST(CommandLine, OneArgument)
{
    const std::string bytes = "<" + record(field("IPNA\0O", 6)) + ">";
    // Switches are matched whole and by case: -list, LIST, -version and -LIST with a trailing
    // blank all fall back to the usage. So does -ALL when no new name follows it.
    struct {
        const char* arg;
        std::string out;
    } cases[] = {
        {"-LIST", k_survey_header + k_top + "Program : f.afp : PIANO (1)\n" +
                      survey_total({"\tPIANO : 1 fields in 1 files\n"}, 1)},
        {"--version", "vlq 1.0.0 - bank name replacer for program and multisample files\n"},
        {"--help", k_banner + k_usage},
        {"-h", k_banner + k_usage},
        {"/?", k_banner + k_usage},
        {"-list", k_banner + k_usage},
        {"LIST", k_banner + k_usage},
        {"-LIST ", k_banner + k_usage},
        {"-version", k_banner + k_usage},
        {"-ALL", k_banner + k_usage},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write("f.afp", bytes);
        run_result r = run_vlq(tree, {c.arg});
        EXPECT_EQ(r.out, c.out) << c.arg;
        EXPECT_EQ(r.err, "") << c.arg;
        EXPECT_EQ(r.status, 0) << c.arg;
        EXPECT_EQ(tree.read("f.afp"), bytes) << c.arg;
    }
}

// Names are cut at sixteen bytes, and the echo shows the cut: ABCDEFGHIJKLMNOPQRST is echoed up to
// P and stored as BADCFEHGJILKNMPO, which fills the field and leaves no room for a closing zero.
TEST(CommandLine, NamesAreEchoedAndConvertedAsHeld)
{
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string echo_old, echo_new;
        // An odd last character is paired with a zero and lands behind it: ORGAN1X splits into OR,
        // GA, N1 and X with a zero, stored as RO, AG, 1N, then the zero and X.
        std::string field_before, field_after; // stored order, written out by hand
    } cases[] = {
        {"five_characters", {"PIANO", "GRAND"}, "PIANO", "GRAND", field("IPNA\0O", 6), field("RGNA\0D", 6)},
        {"cut_at_sixteen",
         {"ABCDEFGHIJKLMNOPQRST", "abcdefghijklmnopqrst"},
         "ABCDEFGHIJKLMNOP",
         "abcdefghijklmnop",
         "BADCFEHGJILKNMPO",
         "badcfehgjilknmpo"},
        {"odd_length_new_name",
         {"PIANO", "ORGAN1X"},
         "PIANO",
         "ORGAN1X",
         field("IPNA\0O", 6),
         field("ROAG1N\0X", 8)},
        {"empty_old_name_matches_a_zero_field", {"", "NEW"}, "", "NEW", field("", 0), field("EN\0W", 4)},
        {"empty_new_name_zeroes_the_field", {"PIANO", ""}, "PIANO", "", field("IPNA\0O", 6), field("", 0)},
        {"minus_ALL_as_new_name", {"PIANO", "-ALL"}, "PIANO", "-ALL", field("IPNA\0O", 6), field("A-LL", 4)},
        {"minus_R_as_new_name_still_walks",
         {"PIANO", "-R"},
         "PIANO",
         "-R",
         field("IPNA\0O", 6),
         field("R-", 2)},
        {"minus_LIST_with_a_new_name_is_a_rename",
         {"-LIST", "NEW"},
         "-LIST",
         "NEW",
         field("L-SI\0T", 6),
         field("EN\0W", 4)},
        {"minus_minus_version_with_a_new_name_is_a_rename",
         {"--version", "NEW"},
         "--version",
         "NEW",
         field("--evsroi\0n", 10),
         field("EN\0W", 4)},
        {"lower_case_all_is_a_name",
         {"-all", "GRAND"},
         "-all",
         "GRAND",
         field("a-ll", 4),
         field("RGNA\0D", 6)},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        // BASS is the old name of no case, so g.afi must come through unchanged, and its line ends
        // in dots instead of a count.
        const std::string other = record(field("ABSS", 4)) + "z";
        // The field to change lies in a folder, so every case also proves that two arguments walk
        // the tree, even when the new name is -R.
        tree.write("sub/f.afp", record(c.field_before) + "z");
        tree.write("g.afi", other);
        run_result r = run_vlq(tree, c.args);
        const std::string head = k_banner + "\tOld bank name : " + c.echo_old +
                                 "\n\tNew bank name : " + c.echo_new + "\n\n" + k_top;
        const std::string g = "Multisample : g.afi ... \n";
        const std::string sub = "\nDirectory : " + tree.full("sub") + " \nProgram : f.afp : 1 patchs\n";
        // The file and the folder may be reported in either order, but the folder's header stays
        // with the line of its file.
        EXPECT_TRUE(r.out == head + g + sub + total(1) || r.out == head + sub + g + total(1))
            << c.name << ":\n"
            << r.out;
        EXPECT_EQ(tree.read("sub/f.afp"), record(c.field_after) + "z") << c.name;
        EXPECT_EQ(tree.read("g.afi"), other) << c.name;
    }
}

TEST(CommandLine, MinusAllRewritesEveryBankNameField)
{
    // Three fields, PIANO, BASS and one of zeros, with loose bytes between and after them. -ALL
    // must take all three and leave those loose bytes in place.
    const std::string before =
        record(field("IPNA\0O", 6)) + "--" + record(field("ABSS", 4)) + record(field("", 0)) + "z";
    const std::string grand = field("RGNA\0D", 6);
    const std::string after = record(grand) + "--" + record(grand) + record(grand) + "z";
    struct {
        const char* first;
        std::string line;
        // Counts files, not fields: three patches in f.afp still make a total of 1.
        int changed;
        std::string result;
    } cases[] = {
        {"-ALL", "Program : f.afp : 3 patchs\n", 1, after},
        {"-all", "Program : f.afp ... \n", 0, before},
        {"-All", "Program : f.afp ... \n", 0, before},
    };
    // In any other case than capitals the word is an ordinary old name. No field holds it, so
    // nothing is patched.
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write("f.afp", before);
        run_result r = run_vlq(tree, {c.first, "GRAND"});
        EXPECT_EQ(r.out, k_banner + "\tOld bank name : " + c.first + "\n\tNew bank name : GRAND\n\n" + k_top +
                             c.line + total(c.changed))
            << c.first;
        EXPECT_EQ(tree.read("f.afp"), c.result) << c.first;
    }
}

#ifndef _WIN32
// Windows does not let a process's current directory be removed.
TEST(CommandLine, CurrentDirectoryRemovedBeforeTheRunGivesMinusOne)
{
    temp_tree tree;
    tree.mkdir("gone");
    run_options options;
    options.rel = "gone";
    options.remove_dir = true;
    run_result r = run_vlq(tree, {"PIANO", "GRAND"}, options);
    // k_top is not expected here: the total follows the header at once, with -1 in place of a
    // number of files. The exit status stays 0, so only the report tells of the failure.
    EXPECT_EQ(r.out, run_header("PIANO", "GRAND") + total(-1));
    EXPECT_EQ(r.status, 0);
}
#endif

TEST(Output, EveryFileIsDoneWhateverBecomesOfTheReport)
{
    // Enough lines that the report fills its buffer many times over.
    const std::string bytes = "head" + record(field("IPNA\0O", 6)) + "tail";
    const std::string renamed = "head" + record(field("RGNA\0D", 6)) + "tail";
    struct {
        const char* name;
        output_to out;
        long descriptor_limit;
    } cases[] = {
        {"reader_gone", output_to::closed_pipe, 0},
#ifndef _WIN32
        {"full_device", output_to::full_device, 0},
        {"no_standard_output", output_to::closed, 0},
        // Descriptors are then given up and taken again all the time: the one
        // standard output lacks must never go to a file being patched.
        {"no_standard_output_few_descriptors", output_to::closed, 12},
#endif
    };
    for (const auto& c : cases) {
        temp_tree tree;
        std::vector<std::string> files;
        // Ten times sixty makes 600 files, each two folders down, such as Bank0/Deep/f0.afp.
        for (int bank = 0; bank < 10; ++bank)
            for (int i = 0; i < 60; ++i) {
                files.push_back("Bank" + std::to_string(bank) + "/Deep/f" + std::to_string(i) + ".afp");
                tree.write(files.back(), bytes);
            }
        run_options options;
        options.out = c.out;
        options.descriptor_limit = c.descriptor_limit;
        run_result r = run_vlq(tree, {"PIANO", "GRAND"}, options);
        // The report is not compared, since each case takes away the place it would go to. The
        // status, a silent standard error and the files are what can be checked.
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        // An ASSERT leaves the whole test at the first wrong file, which avoids hundreds of like
        // failures but also skips the cases after it.
        for (const std::string& f : files)
            ASSERT_EQ(tree.read(f), renamed) << c.name << ": " << f;
    }
}

#ifndef _WIN32
TEST(Output, ControlBytesInNamesAreEscapedOnATerminalOnly)
{
    temp_tree tree;
    const std::string bytes = "<" + record(field("IPNA\0O", 6)) + ">";
    // Printed raw on a terminal, the carriage return would let the rest of the name overwrite the
    // start of the line and pass for a report on fake.afp.
    tree.write("bad\rProgram : fake.afp : 9 patchs.afp", bytes);
    // The literal is split before Bank because a hex escape takes in every hex digit after it, and
    // B and a are hex digits.
    tree.write("\x1b]0;pwned\x07"
               "Bank/\x1b[2J\x7f\v\f\b.afi",
               bytes);
    const std::string dir = tree.full("\x1b]0;pwned\x07"
                                      "Bank");
    // Builds the report expected on the terminal from the shown form of each name, once for each
    // order of the file and the folder.
    auto report = [&](const std::string& IN_tab, const std::string& IN_forged, const std::string& IN_dir,
                      const std::string& IN_clear) {
        const std::string head =
            k_banner + "\tOld bank name : PIANO\n\tNew bank name : G" + IN_tab + "D\n\n" + k_top;
        const std::string file =
            "Program : bad" + IN_forged + "Program : fake.afp : 9 patchs.afp : 1 patchs\n";
        const std::string bank =
            "\nDirectory : " + IN_dir + " \nMultisample : " + IN_clear + ".afi : 1 patchs\n";
        return std::vector<std::string>{head + file + bank + total(2), head + bank + file + total(2)};
    };
    // Controls that have a short C escape are shown by it, such as \a here; ESC and DEL have none
    // in standard C and appear in hex.
    const std::string escaped_dir = tree.root() + "/\\x1b]0;pwned\\aBank";
    run_options terminal;
    terminal.out = output_to::terminal;
    run_result shown = run_vlq(tree, {"PIANO", "G\tD"}, terminal);
    std::vector<std::string> allowed = report("\\t", "\\r", escaped_dir, "\\x1b[2J\\x7f\\v\\f\\b");
    EXPECT_TRUE(shown.out == allowed[0] || shown.out == allowed[1]) << shown.out;
    // To a pipe, byte for byte: what scripts read stays as it was.
    run_result piped = run_vlq(tree, {"G\tD", "PIANO"});
    // The piped run undoes the first one: its old name is what the first run stored. It finds one
    // field per file only if the real tab was written there and not its escape.
    const std::string head = k_banner + "\tOld bank name : G\tD\n\tNew bank name : PIANO\n\n" + k_top;
    const std::string file = "Program : bad\rProgram : fake.afp : 9 patchs.afp : 1 patchs\n";
    const std::string bank = "\nDirectory : " + dir + " \nMultisample : \x1b[2J\x7f\v\f\b.afi : 1 patchs\n";
    EXPECT_TRUE(piped.out == head + file + bank + total(2) || piped.out == head + bank + file + total(2))
        << piped.out;
}
#endif

#ifndef _WIN32
// The cases sit on the limits: 0x80 and 0x9F are escaped, alone or after C2, while C2 A1 is not. A
// byte in that range inside a longer character, such as 97 in E6 97 A5, must stay, so bytes cannot
// be judged one by one.
TEST(Output, C1ControlsInNamesAreEscapedOnATerminalPrintableUtf8IsNot)
{
    // Each name is given to a directory and to the file in it, so that it
    // shows in a header's path and in a file's line.
    struct {
        const char* name;
        // 0x9B is the one-byte form of ESC [, so followed by 2J it would clear a terminal that
        // obeys C1 controls.
        std::string bytes;
        std::string shown; // on a terminal
    } cases[] = {
        {"c1_byte_csi",
         "A\x9b"
         "2J",
         "A\\x9b2J"},
        {"first_c1_byte", "\x80X", "\\x80X"},
        {"last_c1_byte", "X\x9f", "X\\x9f"},
        {"c1_csi_in_utf8",
         "A\xc2\x9b"
         "2J",
         "A\\xc2\\x9b2J"},
        {"first_c1_in_utf8", "X\xc2\x80", "X\\xc2\\x80"},
        {"last_c1_in_utf8", "X\xc2\x9f", "X\\xc2\\x9f"},
        // A character cut short: its lead shows as it is, the C1 byte after
        // it does not.
        {"c1_byte_after_a_cut_lead", "X\xe2\x9bY", "X\xe2\\x9bY"},
        // Printable UTF-8 shows as itself, continuation bytes between 0x80
        // and 0x9F among them: U+00A1 (C2 A1), Café, 日本 (E6 97 A5 E6 9C
        // AC), Bass€ (E2 82 AC), U+10000 (F0 90 80 80).
        {"first_character_after_the_c1_controls", "X\xc2\xa1", "X\xc2\xa1"},
        {"accented", "Caf\xc3\xa9", "Caf\xc3\xa9"},
        {"japanese", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"euro_sign", "Bass\xe2\x82\xac", "Bass\xe2\x82\xac"},
        {"four_bytes", "X\xf0\x90\x80\x80", "X\xf0\x90\x80\x80"},
        // Latin-1, no UTF-8: no terminal takes it for a command.
        {"latin1_accent", "Caf\xe9", "Caf\xe9"},
    };
    const std::string bytes = "<" + record(field("IPNA\0O", 6)) + ">";
    for (const auto& c : cases) {
        temp_tree tree;
        for (output_to out : {output_to::terminal, output_to::pipe}) {
            // Written anew for each output: the run before has turned PIANO into GRAND, and a
            // second run on that file would find nothing to patch.
            tree.write(c.bytes + "/" + c.bytes + ".afp", bytes);
            const std::string& shown = out == output_to::terminal ? c.shown : c.bytes;
            run_options options;
            options.out = out;
            run_result r = run_vlq(tree, {"PIANO", "GRAND"}, options);
            // With one folder holding one file there is only one possible order, so the whole
            // report is compared exactly.
            EXPECT_EQ(r.out, run_header("PIANO", "GRAND") + k_top + dir_line(tree.root() + "/" + shown) +
                                 "Program : " + shown + ".afp : 1 patchs\n" + total(1))
                << c.name << (out == output_to::terminal ? " on a terminal" : " to a pipe");
        }
    }
}
#endif
