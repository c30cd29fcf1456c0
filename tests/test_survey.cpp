// The survey (vlq -LIST): what it shows of each name, the exact report of a
// tree, and that it leaves every byte and every modification time as it was.
#include "survey.h"

#include <map>
#include <string>
#include <vector>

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
        {"quote_and_backslash_inside", field("\"AB\\", 4), "A\"\\B"},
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
        {"byte_above_127", field("C\xC9LO\0E", 6), "\"\\xc9COLE\""},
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
