// The walk on several threads prints the report a single thread prints, byte
// for byte, and leaves the same bytes in every file: on a tree with errors,
// links, hard links, files met twice and large files shared out in ranges.
// Each promise of the workers has a case of its own, made so that breaking
// the promise shows: orders that the listing decides are read from it first,
// and the fault shim does what another program, a slow filesystem or the
// scheduler could do between two calls.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

// The processor count is chosen through Linux affinity; Windows runs only the
// form its processors give.
#ifndef _WIN32
namespace {

// Makes the same tree, in the same order, wherever it is called.
void make_mixed_tree(const temp_tree& IN_tree)
{
    const std::string with = "head" + record(k_piano) + "tail", other = record(field("ABSS", 4)) + "z";
    for (int bank = 0; bank < 8; ++bank) {
        const std::string dir = "Bank" + std::to_string(bank) + "/";
        for (int i = 0; i < 40; ++i)
            IN_tree.write(dir + "f" + std::to_string(i) + (i % 3 == 0 ? ".afi" : ".afp"), i % 4 == 0 ? with
                                                                                          : i % 4 == 1
                                                                                              ? other
                                                                                              : "no record");
        IN_tree.write(dir + "Deep/g.afp", with + with);
    }
    // Over twice the range the workers share out, records across range edges.
    std::string big(std::size_t{9} << 20, 'b');
    for (std::size_t at :
         {std::size_t{0}, (std::size_t{4} << 20) - 20, (std::size_t{8} << 20) - 5, big.size() - 33})
        big.replace(at, 32, record(k_piano));
    IN_tree.write("Big/big.afp", big);
    IN_tree.symlink("Bank1", "link_to_bank");
    IN_tree.symlink("../Bank2/f0.afi", "Links/file_link.afi");
    IN_tree.symlink("missing.afp", "Links/dangling.afp");
    IN_tree.symlink("missing.afp", "dangling.afi");
    IN_tree.hardlink("Bank3/f4.afp", "Links/hard.afp");
    IN_tree.mkdir("Links/dir.afp");
    IN_tree.symlink("..", "Bank4/up");
}

std::string with_root(std::string IN_report, const std::string& IN_from, const std::string& IN_to)
{
    for (std::size_t at = IN_report.find(IN_from); at != std::string::npos;
         at = IN_report.find(IN_from, at + IN_to.size()))
        IN_report.replace(at, IN_from.size(), IN_to);
    return IN_report;
}

} // namespace

TEST(WorkQueue, ReportAndBytesAreThoseOfOneThread)
{
    if (cpus_allowed() < 2)
        GTEST_SKIP() << "one processor only: the walk runs on its own thread here";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"PIANO", "GRAND"}, std::vector<std::string>{"-ALL", "GRAND"},
          std::vector<std::string>{"PIANO", "GRAND", "-R"}}) {
        temp_tree one, all;
        make_mixed_tree(one);
        make_mixed_tree(all);
        run_options single, parallel;
        single.cpus = 1;
        run_result a = run_vlq(one, args, single);
        run_result b = run_vlq(all, args, parallel);
        EXPECT_EQ(with_root(b.out, all.root(), one.root()), a.out) << args[0];
        EXPECT_NE(a.out.find("Impossible d'ouvrir le fichier"), std::string::npos);
        for (const char* f : {"Big/big.afp", "Bank1/f0.afi", "Bank2/f0.afi", "Bank3/f4.afp",
                              "Bank5/Deep/g.afp", "Bank7/f38.afp"})
            EXPECT_TRUE(one.read(f) == all.read(f)) << args[0] << ": " << f;
    }
}

namespace {

const std::string k_before = "<" + record(k_piano) + ">";
const std::string k_after = "<" + record(k_grand) + ">";
const std::string k_all_header = run_header("-ALL", "NEWB") + k_top;
const std::string k_newb = field("ENBW", 4);

// Directories A, B (and C) at the top of IN_tree; returns them in the order
// the walk meets them.
std::vector<std::string> two_banks(const temp_tree& IN_tree, bool IN_three = false)
{
    IN_tree.mkdir("A");
    IN_tree.mkdir("B");
    if (IN_three)
        IN_tree.mkdir("C");
    return IN_tree.listing("");
}

// Fills IN_dir with small candidates met first: workers take descriptor
// tables of their own, and open directories again by name, only once the
// first candidates have shown storage to be fast. Returns their block of
// the report.
std::string warm_up(const temp_tree& IN_tree, const std::string& IN_dir);

// The report's lines for the candidates of IN_rel, all of them changed, in
// the order listed.
std::string patched_lines(const temp_tree& IN_tree, const std::string& IN_rel, const char* IN_count)
{
    std::string out;
    for (const std::string& name : IN_tree.listing(IN_rel))
        out += "Program : " + name + " : " + IN_count + " patchs\n";
    return out;
}

std::string warm_up(const temp_tree& IN_tree, const std::string& IN_dir)
{
    for (int i = 0; i < 40; ++i)
        IN_tree.write(IN_dir + "/w" + std::to_string(i) + ".afp", k_before);
    return dir_line(IN_tree.full(IN_dir)) + patched_lines(IN_tree, IN_dir, "1");
}

} // namespace

#define SKIP_ON_ONE_PROCESSOR()                                                                              \
    if (cpus_allowed() < 2)                                                                                  \
    GTEST_SKIP() << "one processor only: the walk runs on its own thread here"

TEST(WorkQueue, AFileMetAgainWaitsForTheCandidatesBeforeIt)
{
    SKIP_ON_ONE_PROCESSOR();
    // A link listed before its target, which is large enough to be still in
    // hand when the target's own name comes up: the target, a file with one
    // name met for the first time by it, must wait for the link.
    temp_tree tree;
    const std::vector<std::string> banks = two_banks(tree);
    std::string big(std::size_t{7} << 20, 'b');
    big.replace(1000, 32, record(k_piano));
    tree.write(banks[1] + "/big.afp", big);
    tree.symlink("../" + banks[1] + "/big.afp", banks[0] + "/link.afp");
    std::string after = big;
    after.replace(1016, 16, k_newb);
    const std::string expected = k_all_header + dir_line(tree.full(banks[0])) +
                                 "Program : link.afp : 1 patchs\n" + dir_line(tree.full(banks[1])) +
                                 "Program : big.afp ... \n" + total(1);
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(run_vlq(tree, {"-ALL", "NEWB"}).out, expected) << "run " << run;
        EXPECT_TRUE(tree.read(banks[1] + "/big.afp") == after) << "run " << run;
    }
}

TEST(WorkQueue, ACandidateLeftToTheWalkIsHandledOnce)
{
    SKIP_ON_ONE_PROCESSOR();
    // Deeper than any path the workers can open by name: the candidate at
    // the bottom is left to the walk's own thread. More candidates follow it
    // than the queue holds, so that its slot serves again.
    temp_tree tree;
    const std::vector<std::string> banks = two_banks(tree, true);
    std::string expected = run_header("PIANO", "GRAND") + k_top + warm_up(tree, banks[0]);
    const std::string part(200, 'd');
    std::string rel = banks[1];
    expected += dir_line(tree.full(rel));
    for (int level = 0; level < 25; ++level) {
        rel += "/" + part;
        expected += dir_line(tree.full(rel));
    }
    tree.write(rel + "/deep.afp", k_before);
    expected += "Program : deep.afp : 1 patchs\n";
    for (int i = 0; i < 1100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.afp", i);
        tree.write(banks[2] + name, k_before);
    }
    expected += dir_line(tree.full(banks[2])) + patched_lines(tree, banks[2], "1") + total(1141);
    EXPECT_EQ(run_vlq(tree, {"PIANO", "GRAND"}).out, expected);
    EXPECT_EQ(tree.read(rel + "/deep.afp"), k_after);
    for (const std::string& name : tree.listing(banks[2]))
        ASSERT_EQ(tree.read(banks[2] + "/" + name), k_after) << name;
}

TEST(WorkQueue, WorkersFollowTheProcessorsTheProcessMayUse)
{
    // Counted as the system shows the process (its threads, once its report
    // has filled a pipe nobody reads yet), not by how long it takes.
    temp_tree tree;
    for (int i = 0; i < 400; ++i)
        tree.write("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".afp", k_before);
    struct {
        const char* name;
        int cpus;
        long fewest, most; // threads, the walk's own included
    } cases[] = {
        {"one_processor_one_thread", 1, 1, 1},
        {"two_processors_a_worker_each_at_least", 2, 3, 65},
    };
    for (const auto& c : cases) {
        if (c.cpus > cpus_allowed())
            continue;
#ifdef VLQ_PORTABLE_POSIX
        // Only Linux's own calls tell the processors a process may use; the
        // portable form, like macOS, counts those the system has.
        if (c.cpus < cpus_allowed())
            continue;
#endif
        run_options options;
        options.cpus = c.cpus;
        options.count_threads = true;
        run_result r = run_vlq(tree, {"-ALL", "NEWB"}, options);
        EXPECT_GE(r.threads, c.fewest) << c.name;
        EXPECT_LE(r.threads, c.most) << c.name;
        EXPECT_EQ(r.out.substr(r.out.size() - total(400).size()), total(400)) << c.name;
    }
}

TEST(WorkQueue, NoWakeUpIsLost)
{
    SKIP_ON_ONE_PROCESSOR();
    // A worker's hand-over and the walk's wait each store one flag, then load
    // the other's: a wake-up is lost when both loads overtake the stores.
    if (emulator_breaks_store_load_order())
        GTEST_SKIP() << "the emulator lets a load overtake an earlier store of the same thread "
                        "(qemu-user with arm64's load-acquire after a store-release): the hand-over can "
                        "hang under it, not on a processor that keeps the order";
    // Few descriptors: the walk waits for the head of the queue at almost
    // every directory. Every other run the shim starts each wait late, as a
    // busy scheduler may: a wake-up sent in that gap without the lock is
    // lost, and the run hangs. Each run is under a watchdog.
    temp_tree tree;
    for (int d = 0; d < 300; ++d)
        for (int f = 0; f < 2; ++f)
            tree.write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".afp", k_before);
    std::string body;
    for (const std::string& dir : tree.listing("")) {
        body += dir_line(tree.full(dir));
        for (const std::string& name : tree.listing(dir))
            body += "Program : " + name + " : 1 patchs\n";
    }
    for (int run = 0; run < 12; ++run) {
        run_options options;
        options.descriptor_limit = 40;
        options.timeout_ms = 10000;
        if (run % 2 == 0)
            options.env = fault_env("slowwait=200");
        const bool back = run % 2 == 1;
        run_result r = run_vlq(tree, {back ? "GRAND" : "PIANO", back ? "PIANO" : "GRAND"}, options);
        ASSERT_FALSE(r.timed_out) << "run " << run << " hung after:\n"
                                  << r.out.substr(r.out.size() > 500 ? r.out.size() - 500 : 0);
        ASSERT_EQ(r.out,
                  run_header(back ? "GRAND" : "PIANO", back ? "PIANO" : "GRAND") + k_top + body + total(600))
            << "run " << run;
    }
    EXPECT_EQ(tree.read("d7/f1.afp"), k_before);
}

TEST(WorkQueue, TheOwnerOfAFileSharedInRangesWaitsForItsHelpers)
{
    SKIP_ON_ONE_PROCESSOR();
    // Helpers open the file again by its name; the shim makes those openings
    // slow, so that the owner runs every range itself and its helpers come
    // late, still holding the job. Records lie across range edges.
    temp_tree tree;
    std::string big(std::size_t{9} << 20, 'b');
    const std::size_t at[] = {0, (std::size_t{4} << 20) - 20, (std::size_t{8} << 20) - 5, big.size() - 33};
    for (std::size_t a : at)
        big.replace(a, 32, record(k_piano));
    std::string after = big;
    for (std::size_t a : at)
        after.replace(a + 16, 16, k_newb);
    const std::vector<std::string> banks = two_banks(tree);
    for (int i = 0; i < 4; ++i)
        tree.write(banks[1] + "/big" + std::to_string(i) + ".afp", big);
    const std::string warm = warm_up(tree, banks[0]);
    const std::string expected =
        k_all_header + warm + dir_line(tree.full(banks[1])) + patched_lines(tree, banks[1], "4") + total(44);
    for (int run = 0; run < 4; ++run) {
        run_options options;
        options.env = fault_env("slowopen=*:2000");
        options.timeout_ms = 20000;
        run_result r = run_vlq(tree, {"-ALL", "NEWB"}, options);
        ASSERT_FALSE(r.timed_out) << "run " << run;
        EXPECT_EQ(r.status, 0) << "run " << run << ": " << r.err;
        EXPECT_EQ(r.out, expected) << "run " << run;
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(tree.read(banks[1] + "/big" + std::to_string(i) + ".afp") == after)
                << run << ": big" << i;
    }
}

TEST(WorkQueue, ADirectoryPutInPlaceOfTheOneListedIsNeverPatched)
{
    // Just after the walk has opened Bank, another program moves it away and
    // puts another directory in its place: the candidates are those of the
    // directory listed, opened through it wherever they are handled, never
    // found again by a name that now leads elsewhere.
    for (int cpus : {1, 0}) {
        temp_tree tree;
        tree.mkdir("top/A");
        tree.mkdir("top/B");
        const std::vector<std::string> banks = tree.listing("top");
        const std::string bank = "top/" + banks[1];
        const std::string warm = warm_up(tree, "top/" + banks[0]);
        tree.write(bank + "/f.afp", k_before);
        tree.write("spare/f.afp", k_before);
        run_options options;
        options.rel = "top";
        options.cpus = cpus;
        options.env = fault_env("swapafter=1:" + banks[1] + ":" + tree.full("spare"));
        run_result r = run_vlq(tree, {"PIANO", "GRAND"}, options);
        EXPECT_EQ(r.out, run_header("PIANO", "GRAND") + k_top + warm + dir_line(tree.full(bank)) +
                             "Program : f.afp : 1 patchs\n" + total(41))
            << cpus << " processors";
        EXPECT_EQ(tree.read(bank + ".moved/f.afp"), k_after) << cpus << " processors";
        EXPECT_EQ(tree.read(bank + "/f.afp"), k_before)
            << cpus << " processors: the directory put in its place";
    }
}

TEST(WorkQueue, FilesOfTwoFilesystemsNumberedAlikeAreAllChanged)
{
    // Two fresh filesystems filled alike give their directories and files
    // the same numbers: only the device tells them apart.
    temp_tree tree;
    test_mount a(tree, "A"), b(tree, "B");
    if (!a.ok() || !b.ok())
        GTEST_SKIP() << a.reason() << " " << b.reason();
    for (const char* fs : {"A", "B"})
        for (int i = 0; i < 10; ++i)
            tree.write(std::string(fs) + "/d/f" + std::to_string(i) + ".afp", k_before);
    std::string body;
    for (const std::string& fs : tree.listing(""))
        body +=
            dir_line(tree.full(fs)) + dir_line(tree.full(fs + "/d")) + patched_lines(tree, fs + "/d", "1");
    for (int cpus : {1, 0}) {
        const bool back = cpus == 0;
        run_options options;
        options.cpus = cpus;
        run_result r = run_vlq(tree, {back ? "GRAND" : "PIANO", back ? "PIANO" : "GRAND"}, options);
        EXPECT_EQ(r.out,
                  run_header(back ? "GRAND" : "PIANO", back ? "PIANO" : "GRAND") + k_top + body + total(20))
            << cpus << " processors";
        for (const char* fs : {"A", "B"})
            EXPECT_EQ(tree.read(std::string(fs) + "/d/f3.afp"), back ? k_before : k_after) << fs;
    }
}

TEST(WorkQueue, ADirectoryShownUnderTwoNamesChangesEachFileOnce)
{
    // The same directory mounted again under another name, no link between
    // them: each file is changed under the first name met, left alone under
    // the second.
    temp_tree tree;
    tree.write("A/f.afp", k_before);
    test_mount b(tree, "B", "A");
    if (!b.ok())
        GTEST_SKIP() << b.reason();
    const std::vector<std::string> banks = tree.listing("");
    const std::string expected = k_all_header + dir_line(tree.full(banks[0])) +
                                 "Program : f.afp : 1 patchs\n" + dir_line(tree.full(banks[1])) +
                                 "Program : f.afp ... \n" + total(1);
    for (int cpus : {1, 0}) {
        run_options options;
        options.cpus = cpus;
        EXPECT_EQ(run_vlq(tree, {"-ALL", "NEWB"}, options).out, expected) << cpus << " processors";
        EXPECT_EQ(tree.read("A/f.afp"), "<" + record(k_newb) + ">");
    }
}
TEST(WorkQueue, WhereMoreReadersAreNoFasterTheWalkGoesOnAlone)
{
    SKIP_ON_ONE_PROCESSOR();
    if (under_emulator())
        GTEST_SKIP() << "under the emulator each candidate costs milliseconds of the tool's own work, "
                        "as much as the slow reads this case models: more readers may then finish sooner, "
                        "and the read policy rightly keeps them";
    // Reads are served one at a time, and cost more when they come from
    // several readers by turns, as on a stick: the workers find no gain in
    // more readers and leave the rest of the walk to its own thread, which
    // then knows what they changed. Few descriptors keep the walk from
    // queueing far ahead, so that most is left for it. The report and the
    // bytes are those of one thread, files met again after the change of
    // hands included.
    auto make = [](const temp_tree& IN_tree) {
        for (int d = 0; d < 200; ++d)
            for (int i = 0; i < 2; ++i)
                IN_tree.write("d" + std::to_string(d) + "/f" + std::to_string(i) + ".afp", k_before);
        IN_tree.symlink("d0", "d6link");
        IN_tree.hardlink("d1/f1.afp", "d150/hard.afi");
        IN_tree.symlink("../d2/f0.afp", "d190/soft.afp");
    };
    // The choice is made on times measured as the run goes: on a machine busy
    // with other work a measure can mislead it, so the case runs again, each
    // run checked, until one leaves the walk alone.
    bool alone = false;
    for (int run = 0; run < 3 && !alone; ++run) {
        temp_tree one, all;
        make(one);
        make(all);
        run_options single;
        single.cpus = 1;
        single.descriptor_limit = 40;
        const run_result a = run_vlq(one, {"-ALL", "NEWB"}, single);
        run_options slow;
        slow.env = fault_env("oneread=500");
        slow.descriptor_limit = 40;
        slow.timeout_ms = 60000;
        const run_result b = run_vlq(all, {"-ALL", "NEWB"}, slow);
        ASSERT_FALSE(b.timed_out) << "run " << run;
        std::string shown = b.out;
        for (std::size_t at = shown.find(all.root()); at != std::string::npos;
             at = shown.find(all.root(), at))
            shown.replace(at, all.root().size(), one.root());
        EXPECT_EQ(shown, a.out) << "run " << run;
        for (const char* f : {"d0/f0.afp", "d1/f1.afp", "d2/f0.afp", "d99/f1.afp", "d199/f0.afp"})
            EXPECT_EQ(all.read(f), one.read(f)) << "run " << run << ": " << f;
        alone = b.err == "last read by the main thread\n";
    }
    EXPECT_TRUE(alone) << "in three runs the walk never went on alone";
}
#endif
