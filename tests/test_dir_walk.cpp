/*
 * Runs the tool on temporary directory trees and compares its report, and the bytes left in the
 * files, with what each tree should give. Apart from one direct call of process_dir, a test builds
 * a temp_tree, sets up its links and permissions, starts the tool with run_vlq, then puts the
 * expected report together from the header, the directory and file lines and the total. The order
 * in which a directory lists its entries is not fixed, so tests with several entries accept a set
 * of reports, follow tree.listing, or look for the lines one by one.
 */
#include "rename.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Opening of each run that renames PIANO to GRAND; the tests that pass -ALL build their own with
// run_header.
const std::string k_header = run_header("PIANO", "GRAND");

} // namespace

TEST(ProcessDir, PathThatIsNoDirectoryGivesMinusOneSilently)
{
    temp_tree tree;
    tree.write("file.afp", record(k_piano));
    // One path that does not exist and one that exists but is a plain file. The file has a
    // candidate's name and holds a record, so it would be patched if process_dir took it for
    // something to handle.
    for (const std::string& path : {tree.full("missing"), tree.full("file.afp")}) {
        testing::internal::CaptureStdout();
        int result = process_dir(path.c_str());
        // The capture works below stdio, so text still held in its buffer is pushed out before the
        // capture is collected. The result is checked after that, when a failure message can reach
        // the real output again.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(result, -1) << path;
    }
}

// The last three letters decide, in lower case and at the very end: bankafp passes without a dot,
// while LEAD.AFP and x.afp.bak do not. Something more than the suffix is needed, as .afp and afi
// alone are refused. The name holding %s must come out unchanged, which it would not if it were
// used as a format.
TEST(Walk, CandidateNames)
{
    struct {
        const char* name;
        std::string line; // empty: not a candidate
    } cases[] = {
        {"x.afp", "Program : x.afp : 1 patchs\n"},
        {"bankafp", "Program : bankafp : 1 patchs\n"},
        {"y.afi", "Multisample : y.afi : 1 patchs\n"},
        {"name with spaces %s.afi", "Multisample : name with spaces %s.afi : 1 patchs\n"},
        // What macOS leaves beside each file on a FAT disk: a candidate too.
        {"._Lead.afp", "Program : ._Lead.afp : 1 patchs\n"},
        {".afp", ""},
        {"afi", ""},
        {"LEAD.AFP", ""},
        {"x.afp.bak", ""},
        {"x.txt", ""},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        // The record starts at offset 4 and its name field at offset 20, so neither lies on a
        // multiple of 16. The text on both sides shows that nothing around the field is touched.
        const std::string bytes = "head" + record(k_piano) + "tail";
        tree.write(c.name, bytes);
        run_result r = run_vlq(tree, {"PIANO", "GRAND"});
        EXPECT_EQ(r.out, k_header + k_top + c.line + total(c.line.empty() ? 0 : 1)) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        // A name that is no candidate must leave no line in the report and no change in the file,
        // although its content holds a record that would match.
        EXPECT_EQ(tree.read(c.name), c.line.empty() ? bytes : "head" + record(k_grand) + "tail") << c.name;
    }
}

TEST(Walk, PerFileLines)
{
    struct {
        const char* name;
        std::string before;
        std::string line;
        // Counts files, not fields: two_fields.afp prints 2 patchs in its line and still adds only
        // one to the total. A file without a match, empty or not, gets the line with dots and adds
        // nothing.
        int changed;
        std::string after;
    } cases[] = {
        {"empty_file.afp", "", "Program : empty_file.afp ... \n", 0, ""},
        {"no_match.afi", record(field("ABSS", 4)) + "z", "Multisample : no_match.afi ... \n", 0,
         record(field("ABSS", 4)) + "z"},
        {"two_fields.afp", record(k_piano) + record(k_piano) + "z", "Program : two_fields.afp : 2 patchs\n",
         1, record(k_grand) + record(k_grand) + "z"},
        {"last_record_at_end.afp", "abc" + record(k_piano), "Program : last_record_at_end.afp : 1 patchs\n",
         1, "abc" + record(k_grand)},
    };
    // In last_record_at_end.afp the record takes bytes 3 to 34 of a file of 35 bytes, so its name
    // field ends exactly at the end of the file. A scan that stopped one position early would miss
    // it; two_fields.afp has one byte more after its last record.
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write(c.name, c.before);
        run_result r = run_vlq(tree, {"PIANO", "GRAND"});
        EXPECT_EQ(r.out, k_header + k_top + c.line + total(c.changed)) << c.name;
        EXPECT_EQ(tree.read(c.name), c.after) << c.name;
    }
}

TEST(Walk, EmptyDirectoryPrintsItsHeaderOnly)
{
    temp_tree tree;
    EXPECT_EQ(run_vlq(tree, {"PIANO", "GRAND"}).out, k_header + k_top + total(0));
}

TEST(Walk, ThreeLevelsAreWalkedDepthFirst)
{
    temp_tree tree;
    const std::string bytes = record(k_piano) + "z";
    tree.write("f1.afp", bytes);
    tree.write("L1/f2.afi", bytes);
    tree.write("L1/L2/f3.afp", bytes);
    const std::string l1 = tree.full("L1"), l2 = tree.full("L1/L2");
    const std::string f1 = "Program : f1.afp : 1 patchs\n", f2 = "Multisample : f2.afi : 1 patchs\n";
    const std::string block2 = dir_line(l2) + "Program : f3.afp : 1 patchs\n";
    // In block1b the line of f2.afi follows the block of L2 with no new header for L1: a
    // directory's header is printed once, on the way in, and not again when the walk comes back to
    // it.
    const std::string block1a = dir_line(l1) + f2 + block2, block1b = dir_line(l1) + block2 + f2;
    const std::string end = total(3);
    run_result r = run_vlq(tree, {"PIANO", "GRAND"});
    EXPECT_TRUE(
        is_one_of(r.out, {k_header + k_top + f1 + block1a + end, k_header + k_top + f1 + block1b + end,
                          k_header + k_top + block1a + f1 + end, k_header + k_top + block1b + f1 + end}));
    const std::string renamed = record(k_grand) + "z";
    EXPECT_EQ(tree.read("f1.afp"), renamed);
    EXPECT_EQ(tree.read("L1/f2.afi"), renamed);
    EXPECT_EQ(tree.read("L1/L2/f3.afp"), renamed);
}

// The option is tried with a named rename and with -ALL, each with and without it, so that its
// effect is seen not to depend on the first argument.
TEST(Walk, SkipSubdirectoriesOnlyWithMinusR)
{
    const std::string bytes = record(k_piano) + "z";
    struct {
        std::vector<std::string> args;
        bool walked;
    } cases[] = {
        {{"PIANO", "GRAND", "-R"}, false},
        {{"PIANO", "GRAND"}, true},
        {{"-ALL", "GRAND", "-R"}, false},
        {{"-ALL", "GRAND"}, true},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write("sub/f.afp", bytes);
        tree.write("top.afi", bytes);
        run_result r = run_vlq(tree, c.args);
        const std::string head =
            run_header(c.args[0], "GRAND") + k_top + "Multisample : top.afi : 1 patchs\n";
        const std::string sub = dir_line(tree.full("sub")) + "Program : f.afp : 1 patchs\n";
        // When sub is walked, its block may stand before or after the line of top.afi. With -R it
        // leaves no trace at all, not even a header, so only one report is possible and the total
        // is 1.
        if (c.walked) {
            EXPECT_TRUE(is_one_of(
                r.out, {head + sub + total(2), run_header(c.args[0], "GRAND") + k_top + sub +
                                                   "Multisample : top.afi : 1 patchs\n" + total(2)}))
                << c.args.size() << " arguments";
            EXPECT_EQ(tree.read("sub/f.afp"), record(k_grand) + "z");
        } else {
            EXPECT_EQ(r.out, head + total(1)) << c.args[0];
            EXPECT_EQ(tree.read("sub/f.afp"), bytes) << c.args[0];
        }
        EXPECT_EQ(tree.read("top.afi"), record(k_grand) + "z");
    }
}

// Without -R the entry is recognised as a directory and entered in spite of its name. With -R it
// is not entered, and its name makes it a candidate: it is tried as a file, and that opening
// fails. Neither run changes the tree, so one tree serves both.
TEST(Walk, DirectoryNamedLikeACandidate)
{
    temp_tree tree;
    tree.mkdir("old.afp");
    EXPECT_EQ(run_vlq(tree, {"PIANO", "GRAND"}).out,
              k_header + k_top + dir_line(tree.full("old.afp")) + total(0));
    EXPECT_EQ(run_vlq(tree, {"PIANO", "GRAND", "-R"}).out,
              k_header + k_top + "Impossible d'ouvrir le fichier " + tree.full("old.afp") + "\n" +
                  "Program : old.afp : Error \n" + total(0));
}

TEST(Walk, ReadOnlyFileIsAnOpenFailure)
{
    // The second content holds no record, yet the result is the same: the failure comes from the
    // opening, before anything is known of the content. A file with nothing to rename is therefore
    // reported as an error too, not with the dots of a file without a match.
    for (const std::string& bytes : {record(k_piano) + "z", std::string("no record here")}) {
        temp_tree tree;
        tree.write("x.afi", bytes);
        // Root ignores permission bits, so these tests must not run the tool with root's rights.
        // Wherever a result depends on permissions, give_away after the last chmod and the final
        // argument true of run_vlq go together.
        tree.chmod("x.afi", 0444);
        tree.give_away();
#ifdef _WIN32
        // Wine run by root maps the attribute to permission bits that root
        // ignores; CI also runs this case under Wine as an unprivileged user.
        if (tree.opens_for_writing("x.afi"))
            GTEST_SKIP() << "the read-only attribute is not enforced for this user";
#endif
        run_result r = run_vlq(tree, {"PIANO", "GRAND"}, "", true);
        EXPECT_EQ(r.out, k_header + k_top + "Impossible d'ouvrir le fichier " + tree.full("x.afi") + "\n" +
                             "Multisample : x.afi : Error \n" + total(0));
        EXPECT_EQ(tree.read("x.afi"), bytes);
    }
}

#ifndef _WIN32
// Windows has no permission bit for this; its access lists are not modelled
// where the Windows build is tested.
TEST(Walk, DirectoryThatCannotBeListedIsNamedAndTheWalkGoesOn)
{
    // Without read access (and so without any access): its header, then the
    // message of a directory that cannot be opened, never a header alone,
    // which would tell a run that changed none of its files as a success.
    const std::string bytes = record(k_piano) + "z";
    // Mode 0333 allows entering and writing but not listing, so it must end in the same message as
    // mode 0. The cases also cross this with the survey and with a tool started inside the locked
    // directory.
    struct {
        const char* name;
        unsigned mode;
        bool survey; // -LIST, else a rename
        bool top;    // the tool started in it, else in the directory above
    } cases[] = {
        {"no_access", 0, false, false},
        {"search_and_write_without_read", 0333, false, false},
        {"no_access_listed", 0, true, false},
        {"current_directory_no_access", 0, false, true},
        {"current_directory_without_read", 0333, false, true},
        {"current_directory_without_read_listed", 0333, true, true},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        tree.write("locked/f.afp", bytes);
        tree.write("locked/sub/g.afp", bytes);
        tree.write("open/h.afp", bytes);
        tree.chmod("locked", c.mode);
        tree.give_away();
        run_result r = run_vlq(
            tree, c.survey ? std::vector<std::string>{"-LIST"} : std::vector<std::string>{"PIANO", "GRAND"},
            c.top ? "locked" : "", true);
        // Gives access back after the run and before the checks, which have to read the files
        // inside locked.
        tree.chmod("locked", 0755);
        const std::string locked = "Impossible d'ouvrir le dossier " + tree.full("locked") + "\n";
        std::string body;
        int counted = 0;
        // Started inside locked, the tool prints the message without a directory header, and open
        // is never reached because it lies beside the starting point, not below it. Started above,
        // it prints locked's header, then the message, and still goes on to open.
        if (c.top) {
            body = locked;
        } else {
            for (const std::string& e : tree.listing("")) {
                body += dir_line(tree.full(e));
                if (e == "locked") {
                    body += locked;
                    continue;
                }
                body += c.survey ? "Program : h.afp : PIANO (1)\n" : "Program : h.afp : 1 patchs\n";
                // Counts h.afp for both kinds of run: as a file changed in a rename, and as a file
                // holding the name PIANO in a survey. It stays 0 when the tool starts in locked,
                // and the survey then has no name to list.
                ++counted;
            }
        }
        const std::string expected =
            c.survey
                ? k_survey_header + k_top + body +
                      survey_total(counted != 0 ? std::vector<std::string>{"\tPIANO : 1 fields in 1 files\n"}
                                                : std::vector<std::string>{},
                                   counted)
                : k_header + k_top + body + total(counted);
        EXPECT_EQ(r.out, expected) << c.name;
        // A directory that cannot be opened is told in the report only; the exit status stays 0.
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(tree.read("locked/f.afp"), bytes) << c.name;
        EXPECT_EQ(tree.read("locked/sub/g.afp"), bytes) << c.name;
        // h.afp changes in a single case, a rename started above it: a survey writes nothing, and
        // a run started in locked does not come to it.
        EXPECT_EQ(tree.read("open/h.afp"), c.survey || c.top ? bytes : record(k_grand) + "z") << c.name;
    }
}
#endif

#ifndef _WIN32
// Windows has no search permission apart from reading.
TEST(Walk, SubdirectoryThatCannotBeSearchedIsNamed)
{
    // Read access without search access: the listing gives the names, but
    // nothing in it can be opened or examined. Its subdirectory is named
    // with the message for a directory that cannot be opened.
    temp_tree tree;
    const std::string bytes = record(k_piano) + "z";
    tree.write("locked/q.afp", bytes);
    tree.write("locked/sub/p.afp", bytes);
    // The order is noted while the directory still has its usual permissions, since the report
    // must follow it.
    const std::vector<std::string> entries = tree.listing("locked");
    tree.chmod("locked", 0444);
    tree.give_away();
    run_result r = run_vlq(tree, {"PIANO", "GRAND"}, "", true);
    tree.chmod("locked", 0755);
    // Unlike a directory without read access, locked gets no failure message of its own: it can be
    // opened and listed, and the failures belong to its entries.
    std::string expected = k_header + k_top + dir_line(tree.full("locked"));
    for (const std::string& e : entries)
        expected += e == "sub" ? dir_line(tree.full("locked/sub")) + "Impossible d'ouvrir le dossier " +
                                     tree.full("locked/sub") + "\n"
                               : "Impossible d'ouvrir le fichier " + tree.full("locked/q.afp") +
                                     "\nProgram : q.afp : Error \n";
    EXPECT_EQ(r.out, expected + total(0));
    EXPECT_EQ(tree.read("locked/q.afp"), bytes);
    EXPECT_EQ(tree.read("locked/sub/p.afp"), bytes);
}
#endif

// A link's target is relative to the directory that holds the link: loop leads to the root of the
// tree, self to Bank1, and up2, two steps above Deep, to the root again. Each leads to a directory
// the walk is already inside, so following one would go round. They leave no line, and Deep, which
// holds nothing else, shows only its header.
TEST(Walk, LinksBackUpThePathAreNotEntered)
{
    temp_tree tree;
    tree.write("Bank1/f.afp", record(k_piano) + "z");
    tree.symlink("..", "Bank1/loop");
    tree.symlink(".", "Bank1/self");
    tree.symlink("../..", "Bank1/Deep/up2");
    run_result r = run_vlq(tree, {"PIANO", "GRAND"});
    const std::string bank1 = tree.full("Bank1");
    const std::string deep = dir_line(tree.full("Bank1/Deep")), file = "Program : f.afp : 1 patchs\n";
    EXPECT_TRUE(is_one_of(r.out, {k_header + k_top + dir_line(bank1) + deep + file + total(1),
                                  k_header + k_top + dir_line(bank1) + file + deep + total(1)}));
    EXPECT_EQ(tree.read("Bank1/f.afp"), record(k_grand) + "z");
}

TEST(Walk, OtherLinksAreFollowed)
{
    temp_tree tree;
    tree.write("real/f.afp", record(k_piano) + "z");
    // The line must show the link's own name and the kind its suffix gives, Multisample, although
    // the target is f.afp. The bytes are changed in the target.
    tree.symlink("../real/f.afp", "links/g.afi");
    std::vector<std::string> lines = {"Multisample : g.afi : 1 patchs\n"};
#ifndef _WIN32
    // Wine, where the Windows build is tested, leaves dangling links out of listings.
    tree.symlink("missing.afp", "links/z.afp");
    // A link to nothing is still a candidate by its name, so its failed opening is reported and it
    // is not passed over.
    lines.push_back("Impossible d'ouvrir le fichier " + tree.full("links/z.afp") +
                    "\nProgram : z.afp : Error \n");
    // Neither waits nor is read past the size its status gives.
    tree.mkfifo("links/pipe.afp");
    tree.symlink("/dev/zero", "links/zero.afi");
    // A pipe and a device show a size of 0 in their status, so both end like an empty file, with
    // the dots and no count. Reading /dev/zero until its end would never finish.
    lines.push_back("Program : pipe.afp ... \n");
    lines.push_back("Multisample : zero.afi ... \n");
#endif
    // One directory per run, and lines compared as a set: the listing's order
    // is the platform's.
    run_result r = run_vlq(tree, {"PIANO", "GRAND"}, "links");
    ASSERT_EQ(r.out.compare(0, k_header.size() + k_top.size(), k_header + k_top), 0) << r.out;
    std::size_t body = 0;
    for (const std::string& line : lines) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
        body += line.size();
    }
    // Each expected line has been found, so if the lengths add up as well there is no room for any
    // other output, whatever the order of the lines.
    EXPECT_EQ(r.out.size(), k_header.size() + k_top.size() + body + total(1).size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - total(1).size()), total(1));
    EXPECT_EQ(tree.read("real/f.afp"), record(k_grand) + "z");
}

TEST(Walk, PathsLongerThanTheSystemLimit)
{
    temp_tree tree;
    const std::string part(200, 'd');
#ifdef _WIN32
    // Past the 260 characters of the old limit; Wine, where this build is
    // tested, reaches no further than the host's own path limit.
    const int levels = 10, longer_than = 2000;
#else
    // Each level adds 200 letters and a slash: 45 levels give 9044 characters below the root, more
    // than twice the 4096 that Linux accepts in one path. A single name of 200 stays under the
    // usual limit of 255.
    const int levels = 45, longer_than = 9000;
#endif
    std::string rel;
    std::string expected = k_header + k_top;
    for (int i = 0; i < levels; ++i) {
        rel += (i ? "/" : "") + part;
        // Each directory holds one entry only, so the order is fixed and one report is enough.
        // Every header must show the full path, however long it has become.
        expected += dir_line(tree.full(rel));
    }
    ASSERT_GT(tree.full(rel).size(), static_cast<std::size_t>(longer_than));
    tree.write(rel + "/deep.afp", record(k_piano) + "z");
    expected += "Program : deep.afp : 1 patchs\n" + total(1);
    EXPECT_EQ(run_vlq(tree, {"PIANO", "GRAND"}).out, expected);
    EXPECT_EQ(tree.read(rel + "/deep.afp"), record(k_grand) + "z");
}

namespace {

// Puts the same head and tail round each allowed body, so that tests list only the part that
// varies with the listing order.
std::vector<std::string> framed(const std::string& IN_head, const std::vector<std::string>& IN_bodies,
                                const std::string& IN_tail)
{
    std::vector<std::string> out;
    for (const std::string& b : IN_bodies)
        out.push_back(IN_head + b + IN_tail);
    return out;
}

} // namespace

// Each case makes its tree with build, then reports gives the bodies allowed for it. Both take the
// tree, because the headers hold full paths that are known only once it exists.
TEST(Walk, EachDirectoryAndEachFileIsHandledOncePerRun)
{
    const std::string before = "<" + record(k_piano) + ">";
    const std::string after = "<" + record(field("ENBW", 4)) + ">";
    // With -ALL a field matches whatever name it holds, so a second visit would rewrite it and
    // count it again. A rename from PIANO would find nothing the second time and could not show
    // that a file was handled twice.
    const std::string all_header = run_header("-ALL", "NEWB") + k_top;
    struct {
        const char* name;
        std::function<void(const temp_tree&)> build;
        std::function<std::vector<std::string>(const temp_tree&)> reports;
        std::vector<std::string> changed_files;
    } cases[] = {
        {"two_links_to_one_bank",
         [&](const temp_tree& t) {
             t.write("real/f.afp", before);
             t.symlink("real", "l1");
             t.symlink("real", "l2");
         },
         [&](const temp_tree& t) {
             // The first of the three walks the bank; a link met later is
             // not entered, the bank met later by its name is walked again.
             return in_any_order({"l1", "l2", "real"}, [&](const std::string& e, bool later) {
                 if (!later)
                     return dir_line(t.full(e)) + "Program : f.afp : 1 patchs\n";
                 // If l1 comes first, the bank is walked under that name and l2 adds nothing. When
                 // real comes later it gets its header again, but its file shows the dots, having
                 // been handled already.
                 return e == "real" ? dir_line(t.full(e)) + "Program : f.afp ... \n" : std::string();
             });
         },
         {"real/f.afp"}},
        {"one_file_under_two_hard_linked_names",
         [&](const temp_tree& t) {
             t.write("b1/g.afp", before);
             t.hardlink("b1/g.afp", "b2/h.afi");
         },
         [&](const temp_tree& t) {
             // The two names belong to one file in two separate directories. Both directories are
             // walked and both names get a line, but only the name met first reports a patch, with
             // the kind its own suffix gives.
             return in_any_order({"b1", "b2"}, [&](const std::string& e, bool later) {
                 const std::string line = e == "b1" ? "Program : g.afp" : "Multisample : h.afi";
                 return dir_line(t.full(e)) + line + (later ? " ... \n" : " : 1 patchs\n");
             });
         },
         {"b1/g.afp"}},
        {"bank_reached_only_through_a_link",
         [&](const temp_tree& t) {
             t.write("outside/Bank/f.afp", before);
             t.mkdir("top");
             t.symlink("../outside/Bank", "top/link");
         },
         [&](const temp_tree& t) {
             return std::vector<std::string>{dir_line(t.full("top/link")) + "Program : f.afp : 1 patchs\n"};
         },
         {"outside/Bank/f.afp"}},
        {"link_beside_its_target",
         [&](const temp_tree& t) {
             // Both orders of a link and its target, whatever the listing
             // order follows: names, or the order of making.
             t.write("p/A/f.afp", before);
             t.symlink("A", "p/B");
             t.symlink("B", "q/A");
             t.write("q/B/g.afp", before);
         },
         [&](const temp_tree& t) {
             // Gives the two bodies possible for a directory holding a bank and a link to it. For
             // p, if A comes first the link B is silent; if B comes first the file is patched
             // under p/B, and p/A follows with its header and the dots.
             auto pair = [&](const std::string& top, const std::string& dir, const std::string& link,
                             const std::string& file) {
                 std::vector<std::string> out;
                 const std::string head = dir_line(t.full(top));
                 const std::string walked = " : 1 patchs\n", again = " ... \n";
                 out.push_back(head + dir_line(t.full(top + "/" + dir)) + "Program : " + file + walked);
                 out.push_back(head + dir_line(t.full(top + "/" + link)) + "Program : " + file + walked +
                               dir_line(t.full(top + "/" + dir)) + "Program : " + file + again);
                 return out;
             };
             std::vector<std::string> reports;
             // Two bodies for p, two for q and either of the two first make 2 x 2 x 2 = 8 allowed
             // reports.
             for (const std::string& p : pair("p", "A", "B", "f.afp"))
                 for (const std::string& q : pair("q", "B", "A", "g.afp")) {
                     reports.push_back(p + q);
                     reports.push_back(q + p);
                 }
             return reports;
         },
         {"p/A/f.afp", "q/B/g.afp"}},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        c.build(tree);
        // This case starts in top, which holds only the link; started at the root of the tree, the
        // walk could also reach the bank by its own name.
        const bool in_top = std::string(c.name) == "bank_reached_only_through_a_link";
        run_result r = run_vlq(tree, {"-ALL", "NEWB"}, in_top ? "top" : "");
        const int changed = static_cast<int>(c.changed_files.size());
        EXPECT_TRUE(is_one_of(r.out, framed(all_header, c.reports(tree), total(changed)))) << c.name;
        for (const std::string& f : c.changed_files)
            EXPECT_EQ(tree.read(f), after) << c.name << ": " << f;
    }
}

TEST(Walk, LinksThatJoinAgainAreWalkedOnce)
{
    // Each level holds two links to the next: without a memory of the
    // directories walked, every level would double the run.
    const int levels = 16;
    temp_tree tree;
    // Both d0/a and d0/b lead to d1, and so on down to d16, which holds the file. From d0 alone
    // there are 2 to the power 16, or 65536, ways down to it.
    for (int i = 0; i < levels; ++i) {
        tree.symlink("../d" + std::to_string(i + 1), "d" + std::to_string(i) + "/a");
        tree.symlink("../d" + std::to_string(i + 1), "d" + std::to_string(i) + "/b");
    }
    tree.write("d" + std::to_string(levels) + "/f.afp", "<" + record(k_piano) + ">");
    run_result r = run_vlq(tree, {"-ALL", "NEWB"});
    // For 16 levels the bound is 1 + 2 x 17 = 35 headers, far below what a walk of every way down
    // would print.
    std::size_t headers = 0;
    for (std::size_t at = r.out.find("\nDirectory : "); at != std::string::npos;
         at = r.out.find("\nDirectory : ", at + 1))
        ++headers;
    // Every plain directory once, and the chain of links below the first one met.
    EXPECT_LE(headers, static_cast<std::size_t>(1 + 2 * (levels + 1)));
    // The first and the last match are at the same place, so there is at most one patched line;
    // the next check rules out that there is none.
    EXPECT_EQ(r.out.find(" : 1 patchs\n"), r.out.rfind(" : 1 patchs\n"));
    EXPECT_NE(r.out.find(" : 1 patchs\n"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - total(1).size()), total(1));
    EXPECT_EQ(tree.read("d" + std::to_string(levels) + "/f.afp"), "<" + record(field("ENBW", 4)) + ">");
}

#ifndef _WIN32
// Windows has no limit on open handles to test against.
TEST(Walk, AnyDepthUnderATinyDescriptorLimit)
{
    // The first case is far deeper than the descriptors allowed, so the walk cannot keep every
    // directory above it open. The second leaves so few that a directory must be given up at each
    // step down.
    struct {
        const char* name;
        int levels;
        long limit;
    } cases[] = {
        {"five_thousand_levels_sixty_four_descriptors", 5000, 64},
        {"one_directory_open_at_a_time", 300, 12},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        std::string rel, expected = k_header + k_top;
        for (int i = 0; i < c.levels; ++i) {
            rel += i ? "/d" : "d";
            expected += dir_line(tree.full(rel));
        }
        tree.write(rel + "/deep.afp", record(k_piano) + "z");
        tree.write("d/d/top.afi", record(k_piano) + "z");
        // The file two levels down is met on the way down or on the way back up.
        const std::string top = "Multisample : top.afi : 1 patchs\n";
        // top.afi belongs to the listing of d/d. Met before the entry d, its line stands just
        // ahead of the third header; met after it, the line comes only when everything below is
        // done, after deep.afp. The insertion is made at an offset taken before the strings are
        // lengthened.
        const std::size_t third = expected.find(dir_line(tree.full("d/d/d")));
        std::string down = expected, up = expected;
        down.insert(third, top);
        down += "Program : deep.afp : 1 patchs\n" + total(2);
        up += "Program : deep.afp : 1 patchs\n" + top + total(2);
        run_options options;
        options.descriptor_limit = c.limit;
        run_result r = run_vlq(tree, {"PIANO", "GRAND"}, options);
        // Only the last 300 bytes are shown on failure: at 5000 levels the paths below the root
        // alone add up to 5000 x 5000, or 25 million characters.
        EXPECT_TRUE(r.out == down || r.out == up)
            << c.name << ": " << r.out.size() << " bytes, ends with\n"
            << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
        EXPECT_EQ(tree.read(rel + "/deep.afp"), record(k_grand) + "z") << c.name;
        EXPECT_EQ(tree.read("d/d/top.afi"), record(k_grand) + "z") << c.name;
    }
}

TEST(Walk, DirectoriesLeftThroughALinkAreFoundAgainByName)
{
    // One directory open at a time: going back up from a directory reached
    // through a link, its parent on disk is not the one the walk came from.
    temp_tree tree;
    const std::string bytes = record(k_piano) + "z";
    // The link is the first element, so the loop over the files at the end starts at 1.
    std::vector<std::string> entries = {"link"};
    for (int i = 1; i <= 4; ++i) {
        entries.push_back("f" + std::to_string(i) + ".afp");
        tree.write("top/a/b/" + entries.back(), bytes);
    }
    tree.write("elsewhere/c1/c2/g.afi", bytes);
    // Three steps up from top/a/b is the root of the tree. On disk c1 lies in elsewhere, so going
    // up from it would lead there and not back to b, where files may still be waiting.
    tree.symlink("../../../elsewhere/c1", "top/a/b/link");
    run_options options;
    options.rel = "top";
    options.descriptor_limit = 12;
    run_result r = run_vlq(tree, {"PIANO", "GRAND"}, options);
    // The five entries of b may come in any order, and the link brings its two headers and g.afi
    // as one block. Files listed after the link are patched only if b was found again; with g.afi
    // that makes a total of 5.
    const std::vector<std::string> bodies = in_any_order(entries, [&](const std::string& e, bool) {
        if (e == "link")
            return dir_line(tree.full("top/a/b/link")) + dir_line(tree.full("top/a/b/link/c2")) +
                   "Multisample : g.afi : 1 patchs\n";
        return "Program : " + e + " : 1 patchs\n";
    });
    EXPECT_TRUE(is_one_of(
        r.out, framed(k_header + k_top + dir_line(tree.full("top/a")) + dir_line(tree.full("top/a/b")),
                      bodies, total(5))));
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_EQ(tree.read("top/a/b/" + entries[i]), record(k_grand) + "z") << entries[i];
    EXPECT_EQ(tree.read("elsewhere/c1/c2/g.afi"), record(k_grand) + "z");
}
#endif
