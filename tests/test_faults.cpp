// The tool under failing system calls and filesystems that misreport: every
// failure is reported, the file is not counted, and no byte but a complete bank
// name field is ever written.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

run_result run_with_faults(const temp_tree& IN_tree, const std::string& IN_faults, long IN_descriptors = 0,
                           int IN_cpus = 0, const std::string& IN_rel = "")
{
    run_options options;
    options.cpus = IN_cpus;
    options.env = fault_env(IN_faults);
    options.descriptor_limit = IN_descriptors;
    options.rel = IN_rel;
    return run_vlq(IN_tree, {"PIANO", "GRAND"}, options);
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
        // Cut by another program after the read: no field is written, not
        // even one inside the new end, for the bytes they were decided on
        // may be gone, and the file is not made longer again.
        {"file_cut_short_before_its_fields_are_written", "truncate=70", write_fail, error, 0,
         three.substr(0, 70)},
        // The same where the file's times cannot show the cut: its size does.
        {"file_cut_short_with_times_that_do_not_show_it", "truncate=70,frozentimes", write_fail, error, 0,
         three.substr(0, 70)},
        // Cut between two writes of one step: no later field is written past
        // the new end.
        {"file_cut_short_between_two_writes", "truncwrite=1:70", write_fail, error, 0,
         first_new.substr(0, 70)},
        // Cut after the last write: the file is not the one patched.
        {"file_cut_short_after_its_last_write", "truncwrite=3:150", write_fail, error, 0,
         three_new.substr(0, 150)},
        // Made longer after the last write: not the file patched either.
        {"file_made_longer_after_its_last_write", "truncwrite=3:400", write_fail, error, 0,
         three_new + std::string(400 - three_new.size(), '\0')},
        // Made longer between two writes: what is written next was decided on
        // another file.
        {"file_made_longer_between_two_writes", "truncwrite=1:400", write_fail, error, 0,
         first_new + std::string(400 - first_new.size(), '\0')},
        {"first_write_no_space", "write=1:ENOSPC", write_fail, error, 0, three},
        {"second_write_fails", "write=2:EIO", write_fail, error, 0, first_new},
        {"short_write_completed", "shortwrite=1", "", "Program : f.afp : 3 patchs\n", 1, three_new},
        {"close_fails", "close=EIO", write_fail, error, 0, three_new},
        {"interrupted_calls_retried", "eintr", "", "Program : f.afp : 3 patchs\n", 1, three_new},
        // A read that returns less than it asked for, the file no shorter.
        {"read_cut_short_taken_up_again", "shortread=1", "", "Program : f.afp : 3 patchs\n", 1, three_new},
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

TEST(Faults, AFileCutByAnotherProgramAtAWriteIsNeverMadeLongerAgain)
{
    // Another process cuts the file by its name between the tool's look at
    // the size and the second write that look allowed. Where the file is held
    // while its fields are written, the cut waits until they all are, and
    // the look after them may see it or not; where it cannot be held, the
    // write in hand makes the file longer by its field, and no other follows.
    // Held, a cut before the field that ends the file waits as well; not
    // held, that write would give the file back its size, zeros where the
    // cut took bytes away, and no look at the size can tell (left out there).
    const std::string gap(20, 'g');
    const std::string two = record(k_piano) + gap + record(k_piano);
    const std::string two_new = record(k_grand) + gap + record(k_grand);
    const std::string three = two + gap + record(k_piano) + gap;
    const std::string three_new = two_new + gap + record(k_grand) + gap;
    // Whether files can be held: not with only the calls every POSIX system has.
#ifdef VLQ_PORTABLE_POSIX
    const bool held = false;
#else
    const bool held = true;
#endif
    struct {
        const char* name;
        std::string before, after_held, after_not_held;
        long long cut;
        int patchs;
    } cases[] = {
        {"cut_before_a_field_inside_the_file", three, three_new.substr(0, 70), two_new, 70, 3},
        {"cut_before_the_field_that_ends_the_file", two, two_new.substr(0, 40), "", 40, 2},
    };
    for (const auto& c : cases)
        for (int cpus : {1, 0}) {
            if (!held && c.after_not_held.empty())
                continue;
            temp_tree tree;
            tree.write("f.afp", c.before);
            const run_result r = run_with_faults(tree, "cutbefore=2:" + std::to_string(c.cut), 0, cpus);
            const std::string head = run_header("PIANO", "GRAND") + k_top;
            const std::string failed = head + "Impossible de modifier le fichier " + tree.full("f.afp") +
                                       "\nProgram : f.afp : Error \n" + total(0);
            const std::string patched =
                head + "Program : f.afp : " + std::to_string(c.patchs) + " patchs\n" + total(1);
            if (held)
                EXPECT_TRUE(r.out == patched || r.out == failed) << c.name << " " << cpus << "\n" << r.out;
            else
                EXPECT_EQ(r.out, failed) << c.name << " " << cpus;
            EXPECT_EQ(tree.read("f.afp"), held ? c.after_held : c.after_not_held) << c.name << " " << cpus;
            EXPECT_EQ(r.status, 0) << c.name;
        }
}

TEST(Faults, AFileRewrittenInPlaceAtTheSameSizeAfterARead)
{
    // Another program writes the file over in place after the tool's read of
    // a field, keeping its size: the fields found in what was read may now
    // lie elsewhere or nowhere, and none is written after it. A file read in
    // several steps is written after each, a file shared out in ranges by
    // each range and then at the ends of ranges, and the run's own writes
    // are not taken for another program's.
    const std::string gap(20, 'g');
    const std::string small = record(k_piano) + gap + record(k_piano) + gap;
    // Files with records at these offsets: read in several steps on one
    // processor too, and one of them shared out in ranges on several.
    auto file_of = [](std::size_t IN_size, const std::vector<std::size_t>& IN_records,
                      const std::string& IN_field) {
        std::string bytes(IN_size, 'f');
        for (std::size_t at : IN_records)
            bytes.replace(at, 32, record(IN_field));
        return bytes;
    };
    const std::size_t mib = std::size_t{1} << 20;
    const std::vector<std::size_t> steps = {0, 3 * mib / 2, 3 * mib};
    // Inside the second range, and at the end of the first, held back there
    // to be written once every range is done.
    const std::size_t inside = 5 * mib + 1000, at_end = 4 * mib - 36;
    const std::vector<std::size_t> ranges = {0, at_end, inside};
    struct {
        const char* name;
        std::string before, faults, after; // after: empty when the file is reported
    } cases[] = {
        {"small_file_after_its_one_read", small, "rewrite=16", ""},
        // Its time of modification set back as it was: the time of the
        // change of its status still shows it.
        {"small_file_after_its_one_read_its_modification_time_set_back", small, "rewrite=16,keepmtime", ""},
        {"file_read_in_steps_after_the_read_of_its_second_field", file_of(3 * mib + 100, steps, k_piano),
         "rewrite=" + std::to_string(steps[1] + 16), ""},
        {"file_read_in_steps_left_alone", file_of(3 * mib + 100, steps, k_piano), "",
         file_of(3 * mib + 100, steps, k_grand)},
        {"file_in_ranges_after_the_read_of_a_field_inside_a_range", file_of(9 * mib, {inside}, k_piano),
         "rewrite=" + std::to_string(inside + 16), ""},
        {"file_in_ranges_after_the_read_of_a_field_at_the_end_of_one", file_of(9 * mib, {at_end}, k_piano),
         "rewrite=" + std::to_string(at_end + 16), ""},
        {"file_in_ranges_left_alone", file_of(9 * mib, ranges, k_piano), "",
         file_of(9 * mib, ranges, k_grand)},
    };
    for (const auto& c : cases)
        for (int cpus : {1, 0}) {
            temp_tree tree;
            tree.write("f.afp", c.before);
            const run_result r = run_with_faults(tree, c.faults, 0, cpus);
            const std::string head = run_header("PIANO", "GRAND") + k_top;
            const std::string after = tree.read("f.afp");
            if (!c.after.empty()) {
                EXPECT_EQ(r.out, head + "Program : f.afp : 3 patchs\n" + total(1)) << c.name << " " << cpus;
                EXPECT_TRUE(after == c.after) << c.name << " " << cpus;
            } else {
                EXPECT_EQ(r.out, head + "Impossible de modifier le fichier " + tree.full("f.afp") +
                                     "\nProgram : f.afp : Error \n" + total(0))
                    << c.name << " " << cpus;
                // Large: compared whole, but not printed whole.
                EXPECT_TRUE(after == std::string(c.before.size(), 'r'))
                    << c.name << " " << cpus << ": " << after.size() << " bytes, a field at "
                    << static_cast<long>(after.find(k_grand));
            }
            EXPECT_EQ(r.status, 0) << c.name;
        }
}

TEST(Faults, AFileIsHeldOffOtherHandlesOnlyWhileItsFieldsAreWritten)
{
    // Read in steps, a field found in each of the first two: held while the
    // fields of a step are written, let go before the next read, so that
    // another program that opens the file meanwhile is not kept waiting.
    const std::size_t mib = std::size_t{1} << 20;
    std::string before(3 * mib + 100, 'f');
    before.replace(0, 32, record(k_piano));
    before.replace(3 * mib / 2, 32, record(k_piano));
    std::string after = before;
    after.replace(0, 32, record(k_grand));
    after.replace(3 * mib / 2, 32, record(k_grand));
    for (int cpus : {1, 0}) {
        temp_tree tree;
        tree.write("f.afp", before);
        const run_result r = run_with_faults(tree, "peek", 0, cpus);
        EXPECT_EQ(r.out, run_header("PIANO", "GRAND") + k_top + "Program : f.afp : 2 patchs\n" + total(1))
            << cpus;
        // How many reads there are depends on the steps of the thread that
        // reads: none of them held off.
        const std::string none = "held off at a read: 0 of ";
        EXPECT_EQ(r.err.compare(0, none.size(), none), 0) << cpus << ": " << r.err;
        EXPECT_GE(std::atoi(r.err.c_str() + std::min(none.size(), r.err.size())), 3) << cpus << ": " << r.err;
        EXPECT_TRUE(tree.read("f.afp") == after) << cpus;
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

TEST(Faults, ShortReadLeavesNoStaleBytesOfAnEarlierFile)
{
    // Two equal files over one chunk of the scan; the second one opened reads
    // short. The scan buffer then still holds the first file's bytes past
    // what was read, records included: only bytes read may be scanned. On
    // one processor one buffer serves both files; on all, each worker's
    // buffer serves the files it takes.
    std::string bytes((std::size_t{1} << 20) + 64, 'f');
    bytes.replace(0, 32, record(k_piano));
    bytes.replace(600000, 32, record(k_piano));
    std::string both = bytes, first_only = bytes;
    both.replace(0, 32, record(k_grand));
    both.replace(600000, 32, record(k_grand));
    first_only.replace(0, 32, record(k_grand));
    const std::string head = run_header("PIANO", "GRAND") + k_top;
    for (int cpus : {1, 0}) {
        temp_tree tree;
        tree.write("a.afp", bytes);
        tree.write("b.afp", bytes);
        run_result r = run_with_faults(tree, "shrink=2:1000", 0, cpus);
        // Either file may be the one opened second; the report is in listing order.
        int matched = 0;
        for (const char* first : {"a", "b"})
            for (const char* short_one : {"a", "b"}) {
                const std::string second = std::string(first) == "a" ? "b" : "a";
                auto line = [&](const std::string& f) {
                    return "Program : " + f + ".afp : " + (f == short_one ? "1" : "2") + " patchs\n";
                };
                if (r.out != head + line(first) + line(second) + total(2))
                    continue;
                ++matched;
                EXPECT_TRUE(tree.read(std::string(short_one) + ".afp") == first_only) << cpus;
                EXPECT_TRUE(tree.read(second == short_one ? first + std::string(".afp") : second + ".afp") ==
                            both)
                    << cpus;
            }
        EXPECT_EQ(matched, 1) << cpus << " processors:\n" << r.out;
    }
}

TEST(Faults, DirectoryThatCannotBeOpenedAgainIsReported)
{
    // One directory open at a time, so that Bank is given up while Deep is
    // walked; then Bank cannot be opened again, by any way.
    const std::string before = record(k_piano) + "z", after = record(k_grand) + "z";
    temp_tree tree;
    const std::vector<std::string> bank = {"Deep", "f1.afp", "f2.afp", "f3.afp"};
    for (std::size_t i = 1; i < bank.size(); ++i)
        tree.write("Bank/" + bank[i], before);
    tree.write("Bank/Deep/g.afi", before);
    tree.write("Other/h.afp", before);
    run_result r = run_with_faults(tree, "noreopen=Bank", 12);

    // Files of Bank listed before Deep are done; those after it cannot be.
    std::vector<std::string> allowed;
    std::vector<std::string> order = bank;
    std::sort(order.begin(), order.end());
    do {
        std::string block = dir_line(tree.full("Bank"));
        int done = 0;
        for (const std::string& e : order) {
            if (e == "Deep")
                break;
            block += "Program : " + e + " : 1 patchs\n";
            ++done;
        }
        block += dir_line(tree.full("Bank/Deep")) + "Multisample : g.afi : 1 patchs\n" +
                 "Impossible de rouvrir le dossier " + tree.full("Bank") + "\n";
        const std::string other = dir_line(tree.full("Other")) + "Program : h.afp : 1 patchs\n";
        const std::string head = run_header("PIANO", "GRAND") + k_top;
        allowed.push_back(head + block + other + total(done + 2));
        allowed.push_back(head + other + block + total(done + 2));
    } while (std::next_permutation(order.begin(), order.end()));
    ASSERT_NE(std::find(allowed.begin(), allowed.end(), r.out), allowed.end()) << r.out;
    for (std::size_t i = 1; i < bank.size(); ++i) {
        bool listed = r.out.find("Program : " + bank[i] + " : 1 patchs") != std::string::npos;
        EXPECT_EQ(tree.read("Bank/" + bank[i]), listed ? after : before) << bank[i];
    }
    EXPECT_EQ(tree.read("Bank/Deep/g.afi"), after);
    EXPECT_EQ(tree.read("Other/h.afp"), after);
}

TEST(Faults, DirectoryThatLooksLikeItsParentIsStillWalked)
{
    // Some filesystems give made-up identities: Bank1 here shows exactly the
    // status of the directory above it, yet is a directory of its own.
    const std::string before = record(k_piano) + "z", after = record(k_grand) + "z";
    temp_tree tree;
    tree.write("Bank1/f.afp", before);
    tree.write("Bank1/Deep/g.afi", before);
    run_result r = run_with_faults(tree, "sameas=Bank1");
    const std::string head = run_header("PIANO", "GRAND") + k_top + dir_line(tree.full("Bank1"));
    const std::string f = "Program : f.afp : 1 patchs\n";
    const std::string deep = dir_line(tree.full("Bank1/Deep")) + "Multisample : g.afi : 1 patchs\n";
    EXPECT_TRUE(r.out == head + f + deep + total(2) || r.out == head + deep + f + total(2)) << r.out;
    EXPECT_EQ(tree.read("Bank1/f.afp"), after);
    EXPECT_EQ(tree.read("Bank1/Deep/g.afi"), after);
}

TEST(Faults, AShortWriteIsCompletedToTheLastByteOfTheField)
{
    // Names of sixteen bytes, both halves set: a field torn after its first
    // part shows.
    const std::string old_field = "BADCFEHGJILKNMPO", new_field = "RQTSVUXWZY103254";
    const std::string before = record(old_field) + "--" + record(old_field) + "z";
    const std::string after = record(new_field) + "--" + record(new_field) + "z";
    for (const char* faults : {"shortwrite=1", "shortwrite=2", "eintr,shortwrite=2"}) {
        temp_tree tree;
        tree.write("f.afp", before);
        run_options options;
        options.env = fault_env(faults);
        run_result r = run_vlq(tree, {"ABCDEFGHIJKLMNOP", "QRSTUVWXYZ012345"}, options);
        EXPECT_EQ(r.out, run_header("ABCDEFGHIJKLMNOP", "QRSTUVWXYZ012345") + k_top +
                             "Program : f.afp : 2 patchs\n" + total(1))
            << faults;
        EXPECT_EQ(tree.read("f.afp"), after) << faults;
    }
}

TEST(Faults, ALaterNameOfAFileBeingWrittenWaitsForItsTurn)
{
    // One file under two names in two directories. The earlier name is held
    // from its first write until its close, which is slow; the later name is
    // opened meanwhile, finds it held, and waits until the earlier is done.
    for (int cpus : {1, 0}) {
        temp_tree tree;
        tree.mkdir("b1");
        tree.mkdir("b2");
        const std::vector<std::string> dirs = tree.listing("");
        tree.write(dirs[0] + "/g.afp", record(k_piano) + "z");
        tree.hardlink(dirs[0] + "/g.afp", dirs[1] + "/h.afi");
        run_result r = run_with_faults(tree, "slowclose=g.afp:300000,slowopenall=h.afi:150000", 0, cpus);
        EXPECT_EQ(r.out, run_header("PIANO", "GRAND") + k_top + dir_line(tree.full(dirs[0])) +
                             "Program : g.afp : 1 patchs\n" + dir_line(tree.full(dirs[1])) +
                             "Multisample : h.afi ... \n" + total(1))
            << cpus << " processors";
        EXPECT_EQ(tree.read(dirs[1] + "/h.afi"), record(k_grand) + "z") << cpus << " processors";
    }
}

TEST(Faults, ADirectoryPutInPlaceOfOneGivenUpIsRefused)
{
    // One directory open at a time: b is given up while the walk is below
    // the link, and found again name by name on the way back. Just before
    // that, another program moves b away and puts spare in its place.
    temp_tree tree;
    const std::string before = record(k_piano) + "z", after = record(k_grand) + "z";
    for (const char* f : {"f1.afp", "f2.afp"}) {
        tree.write(std::string("top/a/b/") + f, before);
        tree.write(std::string("spare/") + f, before);
    }
    tree.write("elsewhere/c1/c2/g.afi", before);
    tree.symlink("../../../elsewhere/c1", "top/a/b/link");
    const std::vector<std::string> b = tree.listing("top/a/b");
    run_result r = run_with_faults(tree, "swapdir=2:b:" + tree.full("spare"), 12, 0, "top");

    // What b lists before the link is done; the rest is not, in either directory.
    std::string expected =
        run_header("PIANO", "GRAND") + k_top + dir_line(tree.full("top/a")) + dir_line(tree.full("top/a/b"));
    std::vector<std::string> done;
    for (const std::string& e : b) {
        if (e == "link")
            break;
        expected += "Program : " + e + " : 1 patchs\n";
        done.push_back(e);
    }
    expected += dir_line(tree.full("top/a/b/link")) + dir_line(tree.full("top/a/b/link/c2")) +
                "Multisample : g.afi : 1 patchs\n" + "Impossible de rouvrir le dossier " +
                tree.full("top/a/b") + "\n" + total(static_cast<int>(done.size()) + 1);
    EXPECT_EQ(r.out, expected);
    for (const char* f : {"f1.afp", "f2.afp"}) {
        const bool listed_first = std::find(done.begin(), done.end(), f) != done.end();
        EXPECT_EQ(tree.read(std::string("top/a/b.moved/") + f), listed_first ? after : before) << f;
        EXPECT_EQ(tree.read(std::string("top/a/b/") + f), before) << "the directory put in its place: " << f;
    }
    EXPECT_EQ(tree.read("elsewhere/c1/c2/g.afi"), after);
}

TEST(Faults, ADirectoryThatCannotBeExaminedIsNamed)
{
    // Its listing says it is a directory, but its status cannot be taken:
    // it is named, never passed over as a file would be.
    temp_tree tree;
    const std::string before = record(k_piano) + "z";
    tree.write("sub/p.afp", before);
    tree.write("f.afp", before);
    run_result r = run_with_faults(tree, "stat=sub:EIO");
    const std::string sub =
        dir_line(tree.full("sub")) + "Impossible d'ouvrir le dossier " + tree.full("sub") + "\n";
    const std::string f = "Program : f.afp : 1 patchs\n";
    const std::string head = run_header("PIANO", "GRAND") + k_top;
    EXPECT_TRUE(is_one_of(r.out, {head + sub + f + total(1), head + f + sub + total(1)}));
    EXPECT_EQ(tree.read("sub/p.afp"), before);
}

TEST(Faults, AListingThatFailsPartWayIsReported)
{
    const std::string before = record(k_piano) + "z";
    struct {
        const char* name;
        const char* after; // the entry of Bank after which its listing fails; null: every listing at once
        long descriptors;
        bool reopens = true; // false: Bank cannot be opened again once given up
    } cases[] = {
        {"every_listing_fails_at_once", nullptr, 0},
        {"fails_after_its_first_entry", "", 0},
        // Bank's listing is given up when the walk enters Deep, the rest of
        // it read into memory then: that is where it fails.
        {"fails_while_kept_in_memory", "Deep", 12},
        // The same, and Bank cannot be opened again on the way back: that is
        // said once, and says already that the rest of it is lost.
        {"fails_while_kept_in_memory_then_cannot_be_reopened", "Deep", 12, false},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        for (const char* f : {"Bank/f1.afp", "Bank/f2.afp", "Bank/f3.afp", "Bank/Deep/g.afi", "Other/h.afp"})
            tree.write(f, before);
        // Reads count "." and ".." too, wherever the filesystem lists them.
        const std::vector<std::string> reads = tree.listing("Bank", true), bank = tree.listing("Bank");
        const std::string last =
            c.after == nullptr || *c.after != '\0' ? std::string(c.after ? c.after : "") : bank.front();
        const long failing =
            c.after == nullptr ? 1 : std::find(reads.begin(), reads.end(), last) - reads.begin() + 2;
        const std::string faults = std::string("readdir=") + (c.after == nullptr ? "*" : "Bank") + ":" +
                                   std::to_string(failing) + ":EIO" + (c.reopens ? "" : ",noreopen=Bank");
        run_result r = run_with_faults(tree, faults, c.descriptors);

        std::string expected = run_header("PIANO", "GRAND") + k_top;
        int changed = 0;
        if (c.after == nullptr)
            expected += "Impossible de lire le dossier " + tree.root() + "\n";
        for (const std::string& top : c.after == nullptr ? std::vector<std::string>{} : tree.listing("")) {
            expected += dir_line(tree.full(top));
            if (top == "Other") {
                expected += "Program : h.afp : 1 patchs\n";
                ++changed;
                continue;
            }
            for (const std::string& e : bank) {
                expected += e == "Deep"
                                ? dir_line(tree.full("Bank/Deep")) + "Multisample : g.afi : 1 patchs\n"
                                : "Program : " + e + " : 1 patchs\n";
                ++changed;
                if (e == last)
                    break;
            }
            expected += (c.reopens ? "Impossible de lire le dossier " : "Impossible de rouvrir le dossier ") +
                        tree.full("Bank") + "\n";
        }
        EXPECT_EQ(r.out, expected + total(changed)) << c.name << " (" << faults << ")";
        EXPECT_EQ(r.status, 0) << c.name;
    }
}

TEST(Faults, AnOpeningThatFindsNoDescriptorFreeGivesUpADirectoryAndTriesAgain)
{
    // Another thread may hold the last descriptors for a moment: the walk
    // then gives up a directory above, keeping the rest of its listing, and
    // opens the one it meets again. What the failure was must survive the
    // allocations made before it is looked at.
    temp_tree tree;
    const std::string before = record(k_piano) + "z";
    for (const char* f : {"Bank/f.afp", "Bank/Deep/g.afi", "Bank/h.afp"})
        tree.write(f, before);
    std::string body;
    for (const std::string& e : tree.listing("Bank"))
        body += e == "Deep" ? dir_line(tree.full("Bank/Deep")) + "Multisample : g.afi : 1 patchs\n"
                            : "Program : " + e + " : 1 patchs\n";
    const std::string expected = run_header("PIANO", "GRAND") + k_top + dir_line(tree.full("Bank")) + body;
    for (const char* faults : {"emfile=Deep", "emfile=Deep,newerrno"}) {
        for (const char* f : {"Bank/f.afp", "Bank/Deep/g.afi", "Bank/h.afp"})
            tree.write(f, before);
        run_result r = run_with_faults(tree, faults, 0, 1);
        EXPECT_EQ(r.out, expected + total(3)) << faults;
        EXPECT_EQ(tree.read("Bank/Deep/g.afi"), record(k_grand) + "z") << faults;
    }
}

TEST(Faults, AnOpeningThatFindsNoDescriptorFreeWithNothingAboveToGiveUpIsReported)
{
    // Every directory above the one the walk is in has been given up, and
    // the opening below it still finds no descriptor free: that directory is
    // reported, not tried again for as long as descriptors stay short, and
    // the walk goes on with the next.
    temp_tree tree;
    const std::string before = record(k_piano) + "z";
    tree.write("Bank/X/f.afp", before);
    tree.write("Bank/Y/f.afp", before);
    const std::vector<std::string> listed = tree.listing("Bank");
    ASSERT_EQ(listed.size(), 2u);
    const std::string refused = "Bank/" + listed[0], entered = "Bank/" + listed[1];
    const std::string expected = run_header("PIANO", "GRAND") + k_top + dir_line(tree.full("Bank")) +
                                 dir_line(tree.full(refused)) + "Impossible d'ouvrir le dossier " +
                                 tree.full(refused) + "\n" + dir_line(tree.full(entered)) +
                                 "Program : f.afp : 1 patchs\n" + total(1);
    for (int cpus : {1, 0}) {
        tree.write(refused + "/f.afp", before);
        tree.write(entered + "/f.afp", before);
        const run_result r = run_with_faults(tree, "emfile=" + listed[0] + ":2", 0, cpus);
        EXPECT_EQ(r.out, expected) << cpus;
        EXPECT_EQ(tree.read(refused + "/f.afp"), before) << cpus;
        EXPECT_EQ(tree.read(entered + "/f.afp"), record(k_grand) + "z") << cpus;
    }
}

TEST(Faults, AnEntryOfNoListedTypeThatCannotBeExaminedIsNotPassedOver)
{
    // Listings that give no entry's type, as some network and FUSE
    // filesystems do: each entry's status tells what it is. When it cannot
    // be taken, an entry that may be a directory is named as one that cannot
    // be opened, unless its name makes it a candidate: it is then tried as a
    // file, like f.afp in every case. Only an entry gone since its listing
    // is passed over.
    const std::string before = record(k_piano) + "z", after = record(k_grand) + "z";
    enum fate { walked, unexamined, gone };
    struct {
        const char* name;
        std::string faults;
        fate sub, old_afp; // what becomes of the directories sub and old.afp
    } cases[] = {
        {"no_type_listed", "unknowntype", walked, walked},
        {"directory_status_fails", "unknowntype,stat=sub:EIO", unexamined, walked},
        {"directory_status_denied", "unknowntype,stat=sub:EACCES", unexamined, walked},
        {"directory_gone", "unknowntype,stat=sub:ENOENT", gone, walked},
        {"directory_named_like_a_candidate", "unknowntype,stat=old.afp:EIO", walked, unexamined},
        {"file_status_fails", "unknowntype,stat=f.afp:EIO", walked, walked},
        // Had it gone, its open would fail and be reported.
        {"file_said_gone", "unknowntype,stat=f.afp:ENOENT", walked, walked},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write("sub/p.afp", before);
        tree.write("old.afp/q.afi", before);
        tree.write("f.afp", before);
        run_result r = run_with_faults(tree, c.faults);
        std::string expected = run_header("PIANO", "GRAND") + k_top;
        int changed = 1 + (c.sub == walked ? 1 : 0) + (c.old_afp == walked ? 1 : 0);
        for (const std::string& e : tree.listing("")) {
            if (e == "f.afp")
                expected += "Program : f.afp : 1 patchs\n";
            else if (e == "sub" && c.sub == walked)
                expected += dir_line(tree.full("sub")) + "Program : p.afp : 1 patchs\n";
            else if (e == "sub" && c.sub == unexamined)
                expected +=
                    dir_line(tree.full("sub")) + "Impossible d'ouvrir le dossier " + tree.full("sub") + "\n";
            else if (e == "old.afp" && c.old_afp == walked)
                expected += dir_line(tree.full("old.afp")) + "Multisample : q.afi : 1 patchs\n";
            else if (e == "old.afp" && c.old_afp == unexamined)
                expected += "Impossible d'ouvrir le fichier " + tree.full("old.afp") +
                            "\nProgram : old.afp : Error \n";
        }
        EXPECT_EQ(r.out, expected + total(changed)) << c.name;
        EXPECT_EQ(tree.read("sub/p.afp"), c.sub == walked ? after : before) << c.name;
        EXPECT_EQ(tree.read("old.afp/q.afi"), c.old_afp == walked ? after : before) << c.name;
        EXPECT_EQ(tree.read("f.afp"), after) << c.name;
    }
}
