// The patcher under failing system calls: every failure is reported, the file
// is not counted, and no byte but a complete bank name field is ever written.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

run_result run_with_faults(const temp_tree& IN_tree, const std::string& IN_faults)
{
    return run_vlq(
        IN_tree, {"PIANO", "GRAND"}, "", false,
        {"LD_PRELOAD=" VLQ_FAULT_SHIM, "VLQ_FAULTS=" + IN_faults, "ASAN_OPTIONS=verify_asan_link_order=0"});
}

} // namespace

TEST(Faults, EveryFailureIsReportedAndNothingButWholeFieldsIsWritten)
{
    const std::string gap(20, 'g');
    const std::string three = record(k_piano) + gap + record(k_piano) + gap + record(k_piano) + gap;
    const std::string three_new = record(k_grand) + gap + record(k_grand) + gap + record(k_grand) + gap;
    const std::string first_new = record(k_grand) + gap + record(k_piano) + gap + record(k_piano) + gap;
    const std::string open_fail = "Impossible d'ouvrir le fichier ";
    const std::string read_fail = "Impossible de lire le fichier ";
    const std::string write_fail = "Impossible de modifier le fichier ";
    const std::string error = "Program : f.afp : Error \n";
    struct {
        const char* name;
        std::string faults;
        std::string message; // before the file's line; empty: none
        std::string line;
        int changed;
        std::string after;
    } cases[] = {
        {"open_denied", "open=EACCES", open_fail, error, 0, three},
        {"open_vanished", "open=ENOENT", open_fail, error, 0, three},
        {"open_is_directory", "open=EISDIR", open_fail, error, 0, three},
        {"read_fails", "read=1:EIO", read_fail, error, 0, three},
        {"file_shrank_after_its_status", "shrink=70", "", "Program : f.afp : 1 patchs\n", 1, first_new},
        {"first_write_no_space", "write=1:ENOSPC", write_fail, error, 0, three},
        {"second_write_fails", "write=2:EIO", write_fail, error, 0, first_new},
        {"short_write_completed", "shortwrite=1", "", "Program : f.afp : 3 patchs\n", 1, three_new},
        {"close_fails", "close=EIO", write_fail, error, 0, three_new},
        {"interrupted_calls_retried", "eintr", "", "Program : f.afp : 3 patchs\n", 1, three_new},
        {"no_fault", "", "", "Program : f.afp : 3 patchs\n", 1, three_new},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write("f.afp", three);
        run_result r = run_with_faults(tree, c.faults);
        const std::string message = c.message.empty() ? "" : c.message + tree.full("f.afp") + "\n";
        EXPECT_EQ(r.out, run_header("PIANO", "GRAND") + k_top + message + c.line + total(c.changed))
            << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(tree.read("f.afp"), c.after) << c.name;
    }
}

TEST(Faults, ReadFailureAfterARewriteInAnEarlierChunk)
{
    // Over one chunk of the tool's scan: the first record is rewritten before
    // the second chunk's read fails.
    const std::string filler(std::size_t{1} << 20, 'f');
    const std::string before = record(k_piano) + filler + record(k_piano) + "z";
    temp_tree tree;
    tree.write("f.afp", before);
    run_result r = run_with_faults(tree, "read=2:EIO");
    EXPECT_EQ(r.out, run_header("PIANO", "GRAND") + k_top + "Impossible de lire le fichier " +
                         tree.full("f.afp") + "\nProgram : f.afp : Error \n" + total(0));
    EXPECT_TRUE(tree.read("f.afp") == record(k_grand) + filler + record(k_piano) + "z");
}
