// The walk on several threads prints the report a single thread prints, byte
// for byte, and leaves the same bytes in every file: on a tree with errors,
// links, hard links, files met twice and large files shared out in ranges.
// Each promise of the workers has a case of its own, made so that breaking
// the promise shows: orders that the listing decides are read from it first,
// and the fault shim does what another program, a slow filesystem or the
// scheduler could do between two calls.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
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

// One step of building a tree: the same steps make the same tree anywhere.
struct tree_step {
    enum { dir, file, symlink, hardlink, fifo, chmod } kind;
    std::string rel;
    std::string data; // file: its bytes; symlink: its target; hardlink: the file it names again
    unsigned mode = 0;
};

struct tree_plan {
    std::vector<tree_step> steps;
    std::vector<std::string> files; // every regular file's name, to compare after a run
    bool unprivileged = false;      // permission bits mean something: the tool runs as another user
    long descriptors = 0;           // the tool's limit on open files; 0: as inherited
};

void apply(const tree_plan& IN_plan, const temp_tree& IN_tree)
{
    for (const tree_step& s : IN_plan.steps)
        switch (s.kind) {
        case tree_step::dir:
            IN_tree.mkdir(s.rel);
            break;
        case tree_step::file:
            IN_tree.write(s.rel, s.data);
            break;
        case tree_step::symlink:
            IN_tree.symlink(s.data, s.rel);
            break;
        case tree_step::hardlink:
            IN_tree.hardlink(s.data, s.rel);
            break;
        case tree_step::fifo:
            IN_tree.mkfifo(s.rel);
            break;
        case tree_step::chmod:
            IN_tree.chmod(s.rel, s.mode);
            break;
        }
    if (IN_plan.unprivileged)
        IN_tree.give_away();
}

std::vector<std::string> components(const std::string& IN_rel)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at < IN_rel.size();) {
        std::size_t slash = IN_rel.find('/', at);
        if (slash == std::string::npos)
            slash = IN_rel.size();
        out.push_back(IN_rel.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// The way from the directory IN_from to IN_to, as a relative link's target:
// up to where they part, then down.
std::string relative_target(const std::string& IN_from, const std::string& IN_to)
{
    const std::vector<std::string> from = components(IN_from), to = components(IN_to);
    std::size_t common = 0;
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common])
        ++common;
    std::string out;
    for (std::size_t i = common; i < from.size(); ++i)
        out += "../";
    for (std::size_t i = common; i < to.size(); ++i)
        out += (i > common ? "/" : "") + to[i];
    return out.empty() ? "." : out;
}

// Bytes with records of several names among filler, near misses included.
std::string random_bytes(std::mt19937_64* IN_rng)
{
    std::mt19937_64& rng = *IN_rng;
    static const std::string names[] = {k_piano,
                                        k_grand,
                                        field("ROGAN", 5),
                                        field("IPNAO", 5) /* PIANO cut */,
                                        field("IPNA O", 6) /* "PIANO " */,
                                        std::string(16, '\0')};
    std::string out;
    const int parts = static_cast<int>(rng() % 6);
    for (int p = 0; p < parts; ++p) {
        switch (rng() % 5) {
        case 0:
            out += std::string(rng() % 40, static_cast<char>('a' + rng() % 26));
            break;
        case 1: {
            std::string near = k_volume;
            near[rng() % 16] ^= 1; // a volume field wrong in one byte
            out += near + names[rng() % 6];
            break;
        }
        default:
            out += record(names[rng() % 6]);
        }
    }
    if (rng() % 4 != 0)
        out += "z"; // else a record may end the file exactly: not examined
    return out;
}

// A tree of the shapes that reach the walk's harder paths: a directory of whole
// batches with links among its files, deep chains of long
// names, links to files and directories listed before and after them, hard
// links between shallow and deep files, files large enough to be shared out
// in ranges, names that only look like candidates, and sometimes permission
// bits that forbid, a small limit on open files, or both.
tree_plan random_plan(std::uint64_t IN_seed)
{
    std::mt19937_64 rng(IN_seed);
    tree_plan plan;
    std::vector<std::string> dirs{""};
    auto add_dir = [&](const std::string& IN_rel) {
        plan.steps.push_back({tree_step::dir, IN_rel, "", 0});
        dirs.push_back(IN_rel);
    };
    auto in = [](const std::string& IN_dir, const std::string& IN_name) {
        return IN_dir.empty() ? IN_name : IN_dir + "/" + IN_name;
    };
    auto add_file = [&](const std::string& IN_rel, std::string IN_bytes) {
        plan.steps.push_back({tree_step::file, IN_rel, std::move(IN_bytes), 0});
        plan.files.push_back(IN_rel);
    };
    static const char* const k_names[] = {"a.afp", "b.afi", "c.txt", "bankafp",
                                          "D.AFP", "e.afi", "f.afp", "g"};
    // A bank of quick files, q0.afp to q(IN_to - 1).afp.
    auto add_bank = [&](int IN_from, int IN_to) {
        for (int i = IN_from; i < IN_to; ++i)
            add_file("q" + std::to_string(i) + ".afp", rng() % 2 == 0 ? record(k_piano) + "z" : "quick");
    };
    const bool bank = rng() % 2 == 0;
    if (bank)
        add_bank(0, 30);
    // Directories, a few levels deep.
    const int count = 4 + static_cast<int>(rng() % 12);
    for (int d = 0; d < count; ++d)
        add_dir(in(dirs[rng() % dirs.size()], "d" + std::to_string(d)));
    // A chain of long names, deeper than any path the system takes whole.
    if (rng() % 2 == 0) {
        std::string rel = in(dirs[rng() % dirs.size()], "chain");
        add_dir(rel);
        const int depth = 20 + static_cast<int>(rng() % 11);
        for (int level = 0; level < depth; ++level) {
            rel += "/" + std::string(200, static_cast<char>('k' + level % 10));
            add_dir(rel);
        }
    }
    if (rng() % 3 == 0)
        add_dir(in(dirs[rng() % dirs.size()], "dir.afp")); // a directory named like a candidate
    // Files in every directory.
    for (std::size_t d = 0; d < dirs.size(); ++d) {
        const int files = static_cast<int>(rng() % 6);
        for (int f = 0; f < files; ++f)
            add_file(in(dirs[d], std::to_string(f) + k_names[rng() % 8]), random_bytes(&rng));
    }
    // Over twice the range the workers share out, records across its edges.
    if (rng() % 4 == 0) {
        std::string big(std::size_t{9} << 20, 'b');
        for (std::size_t at : {std::size_t{0}, (std::size_t{4} << 20) - 20,
                               (std::size_t{8} << 20) - 5 - rng() % 20, big.size() - 33})
            big.replace(at, 32, record(rng() % 3 == 0 ? k_grand : k_piano));
        add_file(in(dirs[rng() % dirs.size()], "big.afp"), big);
    }
    // Links: to files and directories anywhere, met before or after their
    // targets; dangling ones; more names for files already there.
    const std::vector<std::string> made = plan.files;
    const int links = static_cast<int>(rng() % 10);
    for (int l = 0; l < links && !made.empty(); ++l) {
        const std::string at = dirs[rng() % dirs.size()];
        const std::string name = in(at, "l" + std::to_string(l) + (rng() % 2 == 0 ? ".afp" : ".afi"));
        const std::string to_file = relative_target(at, made[rng() % made.size()]);
        const std::string to_dir = relative_target(at, dirs[rng() % dirs.size()]);
        switch (rng() % 5) {
        case 0:
        case 1:
            if (to_file.size() < 4000) // what a link may hold
                plan.steps.push_back({tree_step::symlink, name, to_file, 0});
            break;
        case 2:
            if (to_dir.size() < 4000)
                plan.steps.push_back({tree_step::symlink, in(at, "ld" + std::to_string(l)), to_dir, 0});
            break;
        case 3:
            plan.steps.push_back({tree_step::symlink, name, "missing", 0});
            break;
        default:
            plan.steps.push_back({tree_step::hardlink, name, made[rng() % made.size()], 0});
            plan.files.push_back(name);
        }
    }
    if (rng() % 4 == 0)
        plan.steps.push_back({tree_step::fifo, in(dirs[rng() % dirs.size()], "pipe.afp"), "", 0});
    if (rng() % 3 == 0) {
        plan.unprivileged = true;
        if (!made.empty())
            plan.steps.push_back({tree_step::chmod, made[rng() % made.size()], "", 0444});
        if (dirs.size() > 1) {
            static const unsigned k_modes[] = {0000, 0333, 0444, 0555};
            plan.steps.push_back(
                {tree_step::chmod, dirs[1 + rng() % (dirs.size() - 1)], "", k_modes[rng() % 4]});
        }
    }
    if (rng() % 3 == 0)
        plan.descriptors = 24 + static_cast<long>(rng() % 40);
    // Sometimes the bank large enough for whole batches, with links among
    // its files to others of them: a name that may be a file met before
    // must wait for every candidate before it, never travel with them.
    if (bank && rng() % 2 == 0) {
        add_bank(30, 300);
        for (int l = 0; l < 6; ++l)
            plan.steps.push_back({tree_step::symlink, "ql" + std::to_string(l) + ".afp",
                                  "q" + std::to_string(rng() % 300) + ".afp", 0});
    }
    return plan;
}

// The lines around the first place where IN_a and IN_b differ.
std::string first_difference(const std::string& IN_a, const std::string& IN_b)
{
    std::size_t at = 0;
    while (at < IN_a.size() && at < IN_b.size() && IN_a[at] == IN_b[at])
        ++at;
    auto around = [at](const std::string& IN_s) {
        std::size_t from = at < 300 ? 0 : at - 300;
        return IN_s.substr(from, 600);
    };
    return "at byte " + std::to_string(at) + "\n--- one processor:\n" + around(IN_a) + "\n--- all:\n" +
           around(IN_b);
}

} // namespace

TEST(WorkQueue, OneProcessorAndAllGiveTheSameReportAndBytesOnRandomTrees)
{
    if (cpus_allowed() < 2)
        GTEST_SKIP() << "one processor only: the walk runs on its own thread here";
    // VLQ_TEST_SEEDS=N runs more trees, VLQ_TEST_SEED=S one of them again.
    std::uint64_t first = 1, seeds = 12;
    if (const char* n = std::getenv("VLQ_TEST_SEEDS"))
        seeds = std::strtoull(n, nullptr, 10);
    if (const char* s = std::getenv("VLQ_TEST_SEED"))
        first = std::strtoull(s, nullptr, 10), seeds = 1;
    const std::vector<std::vector<std::string>> commands = {
        {"-LIST"}, {"PIANO", "GRAND"}, {"-ALL", "NEWB"}, {"GRAND", "PIANO", "-R"}, {"NEWB", "GRAND"}};
    for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
        const tree_plan plan = random_plan(seed);
        temp_tree one, all;
        apply(plan, one);
        apply(plan, all);
        for (const std::vector<std::string>& args : commands) {
            run_options single, parallel;
            single.cpus = 1;
            for (run_options* o : {&single, &parallel}) {
                o->unprivileged = plan.unprivileged;
                o->descriptor_limit = plan.descriptors;
                o->timeout_ms = 60000;
            }
            const run_result a = run_vlq(one, args, single);
            const run_result b = run_vlq(all, args, parallel);
            ASSERT_FALSE(b.timed_out) << "seed " << seed << ", " << args[0];
            const std::string shown = with_root(b.out, all.root(), one.root());
            ASSERT_TRUE(shown == a.out)
                << "seed " << seed << ", " << args[0] << ": " << first_difference(a.out, shown);
            EXPECT_EQ(b.err, a.err) << "seed " << seed << ", " << args[0];
            for (const std::string& f : plan.files)
                ASSERT_TRUE(one.read(f) == all.read(f)) << "seed " << seed << ", " << args[0] << ": " << f;
        }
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

// Fills IN_dir with small candidates met first, so that they show storage
// to be fast: the read policy then keeps one handler per processor, and idle
// workers help with large files. Returns their block of the report.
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

namespace {

// Directories A, B, C... at the top of IN_tree, IN_count of them; returns
// them in the order the walk meets them.
std::vector<std::string> banks(const temp_tree& IN_tree, int IN_count)
{
    for (int i = 0; i < IN_count; ++i)
        IN_tree.mkdir(std::string(1, static_cast<char>('A' + i)));
    return IN_tree.listing("");
}

// A file over twice the range the workers share out, with records across the
// range edges, and what -ALL NEWB makes of it: four fields changed.
const std::string& large_file(bool IN_after)
{
    static const std::pair<std::string, std::string> files = [] {
        std::string big(std::size_t{9} << 20, 'b');
        const std::size_t at[] = {0, (std::size_t{4} << 20) - 20, (std::size_t{8} << 20) - 5,
                                  big.size() - 33};
        for (std::size_t a : at)
            big.replace(a, 32, record(k_piano));
        std::string after = big;
        for (std::size_t a : at)
            after.replace(a + 16, 16, k_newb);
        return std::make_pair(big, after);
    }();
    return IN_after ? files.second : files.first;
}

// What the fault shim said at the end of the run in IN_err: the number in
// the line that starts with IN_start, or -1 when there is none.
long shim_said(const std::string& IN_err, const std::string& IN_start)
{
    for (std::size_t at = 0; at < IN_err.size();) {
        std::size_t end = IN_err.find('\n', at);
        if (end == std::string::npos)
            end = IN_err.size();
        if (IN_err.compare(at, IN_start.size(), IN_start) == 0)
            return std::atol(IN_err.c_str() + at + IN_start.size());
        at = end + 1;
    }
    return -1;
}

} // namespace

#define SKIP_ON_ONE_PROCESSOR()                                                                              \
    if (cpus_allowed() < 2)                                                                                  \
    GTEST_SKIP() << "one processor only: the walk runs on its own thread here"

TEST(WorkQueue, AFileMetAgainWaitsForTheCandidatesBeforeIt)
{
    SKIP_ON_ONE_PROCESSOR();
    // A link listed before its target, large enough to be still in hand when
    // the target's own name comes up: the target, a file with one name met
    // for the first time by it, must wait for the link. So it must when
    // another name met again comes after it, queued before the target is
    // decided on: the shim holds the target's opening back until then, and
    // the link's reads long after.
    struct {
        const char* name;
        const char* faults;
        bool another_after;
    } cases[] = {
        {"link_before_its_target", "", false},
        {"link_before_its_target_and_another_after_it", "slowopenall=big.afp:20000,slowread=link.afp:5000",
         true},
    };
    for (const auto& c : cases) {
        temp_tree tree;
        const std::vector<std::string> b = banks(tree, 3);
        std::string big(std::size_t{7} << 20, 'b');
        big.replace(1000, 32, record(k_piano));
        tree.write(b[1] + "/big.afp", big);
        tree.symlink("../" + b[1] + "/big.afp", b[0] + "/link.afp");
        std::string expected = k_all_header + dir_line(tree.full(b[0])) + "Program : link.afp : 1 patchs\n" +
                               dir_line(tree.full(b[1])) + "Program : big.afp ... \n" +
                               dir_line(tree.full(b[2]));
        if (c.another_after) {
            tree.write(b[2] + "/small.afp", k_before);
            tree.symlink("small.afp", b[2] + "/again.afp");
            const std::vector<std::string> in_c = tree.listing(b[2]);
            expected += in_c[0] == "small.afp" ? "Program : small.afp : 1 patchs\nProgram : again.afp ... \n"
                                               : "Program : again.afp : 1 patchs\nProgram : small.afp ... \n";
        }
        expected += total(c.another_after ? 2 : 1);
        std::string after = big;
        after.replace(1016, 16, k_newb);
        for (int run = 0; run < 3; ++run) {
            run_options options;
            if (*c.faults != '\0')
                options.env = fault_env(c.faults);
            EXPECT_EQ(run_vlq(tree, {"-ALL", "NEWB"}, options).out, expected) << c.name << ", run " << run;
            EXPECT_TRUE(tree.read(b[1] + "/big.afp") == after) << c.name << ", run " << run;
        }
    }
}

TEST(WorkQueue, CandidatesBeyondTheLongestPathAreHandledOnce)
{
    // Deeper than any path the system takes whole, a file, a hard link to a
    // file listed later and a link to another: handled through the open
    // directory wherever they are, decided in report order, the walk never
    // waiting on itself. More candidates follow than the queue holds, so
    // that their slots serve again.
    temp_tree tree;
    const std::vector<std::string> b = banks(tree, 3);
    std::string expected = run_header("PIANO", "GRAND") + k_top + warm_up(tree, b[0]);
    const std::string part(200, 'd');
    std::string rel = b[1], up = "../";
    expected += dir_line(tree.full(rel));
    for (int level = 0; level < 25; ++level) {
        rel += "/" + part;
        up += "../";
        expected += dir_line(tree.full(rel));
    }
    for (int i = 0; i < 1100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.afp", i);
        tree.write(b[2] + name, k_before);
    }
    tree.write(rel + "/deep.afp", k_before);
    tree.hardlink(b[2] + "/f0000.afp", rel + "/hard.afp");
    tree.symlink(up + b[2] + "/f0001.afp", rel + "/soft.afp");
    for (const std::string& name : tree.listing(rel))
        expected += "Program : " + name + " : 1 patchs\n";
    expected += dir_line(tree.full(b[2]));
    for (const std::string& name : tree.listing(b[2]))
        expected +=
            "Program : " + name + (name == "f0000.afp" || name == "f0001.afp" ? " ... \n" : " : 1 patchs\n");
    expected += total(1141);
    for (int cpus : {1, 0}) {
        const bool back = cpus == 0;
        run_options options;
        options.cpus = cpus;
        options.timeout_ms = 60000;
        const run_result r = run_vlq(tree, {back ? "GRAND" : "PIANO", back ? "PIANO" : "GRAND"}, options);
        ASSERT_FALSE(r.timed_out) << cpus << " processors";
        std::string shown = expected;
        if (back)
            shown.replace(0, run_header("PIANO", "GRAND").size(), run_header("GRAND", "PIANO"));
        EXPECT_EQ(r.out, shown) << cpus << " processors";
        EXPECT_EQ(tree.read(rel + "/deep.afp"), back ? k_before : k_after);
        EXPECT_EQ(tree.read(b[2] + "/f0000.afp"), back ? k_before : k_after);
        EXPECT_EQ(tree.read(b[2] + "/f0001.afp"), back ? k_before : k_after);
        for (const std::string& name : tree.listing(b[2]))
            ASSERT_EQ(tree.read(b[2] + "/" + name), back ? k_before : k_after) << name;
    }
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

TEST(WorkQueue, TheTableOfDescriptorsHasRoomBeforeOtherThreadsShareIt)
{
    if (cpus_allowed() < 2)
        GTEST_SKIP() << "needs two processors";
    if (under_emulator())
        GTEST_SKIP() << "the emulator's own descriptors share the tool's table";
    // Started with its three standard descriptors alone, as a shell script
    // starts it, the tool's table of them has room for 64; grown while the
    // workers share it, Linux makes every opening wait out a grace period.
    temp_tree tree;
    for (int i = 0; i < 40; ++i)
        tree.write("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".afp", k_before);
    run_options options;
    options.env = fault_env("threads");
    options.small_descriptor_table = true;
    // Enough for the room the walk makes to need a table of 256 at least.
    options.descriptor_limit = 1024;
    options.cpus = 1;
    const run_result one = run_vlq(tree, {"-ALL", "NEWB"}, options);
    EXPECT_EQ(one.out.substr(one.out.size() - total(40).size()), total(40)) << one.err;
    const long start = shim_said(one.err, "room at start: ");
    if (start < 0)
        GTEST_SKIP() << "the system does not tell the size of a process's table of descriptors";
    ASSERT_LE(start, 64) << one.err;
#ifdef VLQ_PORTABLE_POSIX
    // Only Linux's own calls tell the processors a process may use: the
    // portable form, like macOS, has a worker for each the system has.
    EXPECT_GE(shim_said(one.err, "least room with threads: "), online_cpus() > 1 ? 256 : -1) << one.err;
#else
    // One processor: the walk's thread alone, no table shared.
    EXPECT_EQ(shim_said(one.err, "least room with threads: "), -1) << one.err;
#endif
    for (int cpus : {2, 0}) {
        options.cpus = cpus;
        const run_result r = run_vlq(tree, {"-ALL", "NEWB"}, options);
        EXPECT_EQ(r.out, one.out) << cpus;
        ASSERT_LE(shim_said(r.err, "room at start: "), 64) << r.err;
        EXPECT_GE(shim_said(r.err, "least room with threads: "), 256) << cpus << "\n" << r.err;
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
    // The shim makes the helpers' reads slow and the owner's quick, so that
    // the owner runs its ranges and finds the last one taken while its
    // helpers still hold theirs. Records lie across range edges.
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
        options.env = fault_env("slowhelp=big*:3000");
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

TEST(WorkQueue, IdleWorkersSleepYetHelpWithEveryLargeFile)
{
    if (cpus_allowed() < 3)
        GTEST_SKIP() << "needs a worker to spare for the ranges";
    if (under_emulator())
        GTEST_SKIP()
            << "under the emulator the first candidates take milliseconds each: the read policy takes "
               "the files for slow storage and lets one reader at a time, so no worker may help";
    // Two large files, and between them a stretch where the walk waits on
    // slow listings, one after another, and the workers have nothing to do:
    // they must sleep then, not spin, and help with the second file as with
    // the first.
    temp_tree tree;
    const std::vector<std::string> b = banks(tree, 4);
    std::string expected = k_all_header + warm_up(tree, b[0]);
    tree.write(b[1] + "/big1.afp", large_file(false));
    expected += dir_line(tree.full(b[1])) + "Program : big1.afp : 4 patchs\n" + dir_line(tree.full(b[2]));
    // One directory in another: no two of their listings can be read at
    // once. The stretch is measured over the deeper half, once the first
    // file's work is long done, however slowly a checked build runs it.
    std::string chain = b[2];
    for (int i = 0; i < 60; ++i) {
        chain += i < 30 ? "/a" : "/s";
        tree.mkdir(chain);
        expected += dir_line(tree.full(chain));
    }
    tree.write(b[3] + "/big2.afp", large_file(false));
    expected += dir_line(tree.full(b[3])) + "Program : big2.afp : 4 patchs\n" + total(42);
    run_options options;
    // Reads of the large files slow enough that sleepers are up before the
    // owner could run every range alone, even on a busy machine.
    options.env = fault_env("slowlisting=10000,slowread=big*:2000,readers=big1.afp|big2.afp,stretch=s");
    options.timeout_ms = 60000;
    const run_result r = run_vlq(tree, {"-ALL", "NEWB"}, options);
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(tree.read(b[3] + "/big2.afp") == large_file(true));
    // Over the stretch, the processors have next to nothing to do.
    const long cpu = shim_said(r.err, "stretch: cpu ");
    const std::size_t wall_at = r.err.find(" us, wall ");
    ASSERT_NE(wall_at, std::string::npos) << r.err;
    const long wall = std::atol(r.err.c_str() + wall_at + 10);
    EXPECT_GT(wall, 200000) << r.err;
    EXPECT_LT(2 * cpu, wall) << "processor time against wall time: idle workers spun\n" << r.err;
    EXPECT_GE(shim_said(r.err, "big1.afp read by "), 2) << r.err;
    EXPECT_GE(shim_said(r.err, "big2.afp read by "), 2) << r.err;
}

TEST(WorkQueue, WhereOneReaderIsBestOneReadsAtATime)
{
    if (cpus_allowed() < 3)
        GTEST_SKIP() << "needs a worker to spare for the ranges";
    if (under_emulator())
        GTEST_SKIP() << "under the emulator every candidate is slow: the read policy's first measure says "
                        "nothing of the storage";
    // Storage that serves one read at a time: once the first candidates have
    // shown it slow, one candidate is in hand at a time, and the ranges of a
    // large file are read by the one thread that has it; no idle worker
    // reads beside it.
    temp_tree tree;
    const std::vector<std::string> b = two_banks(tree);
    const std::string warm = warm_up(tree, b[0]);
    for (int i = 0; i < 3; ++i)
        tree.write(b[1] + "/big" + std::to_string(i) + ".afp", large_file(false));
    run_options options;
    options.env = fault_env("oneread=300,inflight=big*");
    options.timeout_ms = 60000;
    const run_result r = run_vlq(tree, {"-ALL", "NEWB"}, options);
    EXPECT_EQ(r.out,
              k_all_header + warm + dir_line(tree.full(b[1])) + patched_lines(tree, b[1], "4") + total(43));
    EXPECT_EQ(shim_said(r.err, "most reads at once: "), 1) << r.err;
    EXPECT_TRUE(tree.read(b[1] + "/big2.afp") == large_file(true));
}

TEST(WorkQueue, SleepingWorkersAreWokenForEveryBatchOfCandidates)
{
    if (cpus_allowed() < 4)
        GTEST_SKIP() << "needs several workers";
    // Directories whose listings are slow to start, so that the workers fall
    // asleep before each; each directory's candidates, slow to read, must be
    // shared among them, not left to the one woken first.
    temp_tree tree;
    const std::vector<std::string> b = banks(tree, 5);
    std::string expected = k_all_header + warm_up(tree, b[0]), readers;
    for (std::size_t d = 1; d < b.size(); ++d) {
        const std::string prefix(1, static_cast<char>('a' + d));
        for (int i = 0; i < 40; ++i)
            tree.write(b[d] + "/" + prefix + std::to_string(i) + ".afp", k_before);
        expected += dir_line(tree.full(b[d])) + patched_lines(tree, b[d], "1");
        readers += (d > 1 ? "|" : "") + prefix + "*";
    }
    run_options options;
    options.env = fault_env("slowlisting=20000,slowread=*:2000,readers=" + readers);
    options.timeout_ms = 60000;
    const run_result r = run_vlq(tree, {"-ALL", "NEWB"}, options);
    EXPECT_EQ(r.out, expected + total(200));
    for (std::size_t d = 1; d < b.size(); ++d)
        EXPECT_GE(shim_said(r.err, std::string(1, static_cast<char>('a' + d)) + "* read by "), 3)
            << b[d] << ":\n"
            << r.err;
}

TEST(WorkQueue, NoMoreWorkersWhileSomeAreIdle)
{
    if (cpus_allowed() < 2)
        GTEST_SKIP() << "needs two processors";
    // On two processors, one directory in another, each listing slow to
    // start: one of them can be read at a time, by the walk or by a worker
    // ahead of it; the other worker, and the processors, idle meanwhile, and
    // more workers would only idle too.
    temp_tree tree;
    const std::vector<std::string> b = banks(tree, 2);
    warm_up(tree, b[0]);
    std::string dir = b[1];
    for (int d = 0; d < 20; ++d) {
        dir += "/d";
        for (int i = 0; i < 50; ++i)
            tree.write(dir + "/f" + std::to_string(i) + ".afp", k_before);
    }
    // The report one thread prints; -ALL says the same every time.
    run_options single;
    single.cpus = 1;
    const std::string expected = run_vlq(tree, {"-ALL", "NEWB"}, single).out;
    EXPECT_NE(expected.find(total(1040)), std::string::npos);
    run_options options;
    options.cpus = 2;
    options.env = fault_env("slowlisting=5000,threads");
    options.timeout_ms = 60000;
    // The walk's thread and a worker per processor; a checked build may keep
    // a thread or two of its own. Only Linux's own calls tell the processors a
    // process may use: the portable form, like macOS, has a worker for each
    // the system has.
#ifdef VLQ_PORTABLE_POSIX
    const long workers = online_cpus();
#else
    const long workers = 2;
#endif
    // A machine busy with other work can keep both workers in listings read
    // ahead while batches wait for them, where more workers are rightly let
    // in: the fewest threads of three runs is held to the bound.
    long fewest = -1;
    std::string errs;
    for (int run = 0; run < 3 && (fewest < 0 || fewest > workers + 4); ++run) {
        const run_result r = run_vlq(tree, {"-ALL", "NEWB"}, options);
        EXPECT_TRUE(r.out == expected) << r.err;
        const long threads = shim_said(r.err, "most threads: ");
        EXPECT_GE(threads, workers + 1) << r.err;
        fewest = fewest < 0 || threads < fewest ? threads : fewest;
        errs += r.err;
    }
    EXPECT_LE(fewest, workers + 4) << errs;
}

TEST(WorkQueue, MoreWorkersWhileAllWaitOnTheirReads)
{
    if (cpus_allowed() < 2)
        GTEST_SKIP() << "needs two processors";
    if (under_emulator())
        GTEST_SKIP() << "under the emulator the first candidates are slow: storage is not taken for fast";
#ifdef VLQ_PORTABLE_POSIX
    GTEST_SKIP() << "only Linux's own calls tell how long threads waited for a processor: elsewhere, as on "
                    "macOS, the workers stay one per processor where storage is fast";
#endif
    // The first files come fast, as from a warm cache; the rest wait on
    // their reads, as on a cold disk that serves many reads at once: the
    // two workers are busy and mostly waiting, and more of them are let in.
    temp_tree tree;
    const std::vector<std::string> b = banks(tree, 2);
    std::string expected = k_all_header + warm_up(tree, b[0]) + dir_line(tree.full(b[1]));
    for (int i = 0; i < 500; ++i)
        tree.write(b[1] + "/f" + std::to_string(i) + ".afp", k_before);
    expected += patched_lines(tree, b[1], "1");
    run_options options;
    options.cpus = 2;
    // Reads slow enough that waiting on them outweighs what a busy machine
    // keeps the workers waiting for a processor.
    options.env = fault_env("slowread=f*:2000,threads");
    options.timeout_ms = 60000;
    const run_result r = run_vlq(tree, {"-ALL", "NEWB"}, options);
    EXPECT_EQ(r.out, expected + total(540)) << r.err;
    EXPECT_GE(shim_said(r.err, "most threads: "), 5) << r.err;
}

TEST(WorkQueue, AFilePutInPlaceOfOneSharedOutIsNeverWritten)
{
    // Just after a large file is opened, another program moves it away and
    // puts another in its place: every range, whichever worker reads it, is
    // read and written through the file opened, and the one put in its place
    // is never written.
    for (int cpus : {1, 0}) {
        temp_tree tree;
        tree.mkdir("top/A");
        tree.mkdir("top/B");
        std::vector<std::string> b = tree.listing("top");
        for (std::string& bank : b)
            bank = "top/" + bank;
        const std::string warm = warm_up(tree, b[0]);
        tree.write(b[1] + "/big.afp", large_file(false));
        tree.write("spare/big.afp", large_file(false));
        run_options options;
        options.rel = "top";
        options.cpus = cpus;
        options.env = fault_env("swapafter=1:big.afp:" + tree.full("spare/big.afp"));
        const run_result r = run_vlq(tree, {"-ALL", "NEWB"}, options);
        EXPECT_EQ(r.out, k_all_header + warm + dir_line(tree.full(b[1])) + "Program : big.afp : 4 patchs\n" +
                             total(41))
            << cpus << " processors";
        EXPECT_TRUE(tree.read(b[1] + "/big.afp.moved") == large_file(true)) << cpus << " processors";
        EXPECT_TRUE(tree.read(b[1] + "/big.afp") == large_file(false)) << cpus << " processors";
    }
}

TEST(WorkQueue, ADirectorySwappedForALinkToOneWalkedBeforeHasItsFilesLeftAlone)
{
    // Between the listing of top and the opening of its second bank, another
    // program puts in that bank's place a link to the first bank, walked
    // already: what is opened is that bank again, its files met again, and
    // changed only the first time.
    for (int cpus : {1, 0}) {
        temp_tree tree;
        tree.mkdir("top/A");
        tree.mkdir("top/B");
        const std::vector<std::string> banks = tree.listing("top");
        const std::string first = "top/" + banks[0], second = "top/" + banks[1];
        const std::string warm = warm_up(tree, first);
        tree.symlink(tree.full(first), "spare");
        run_options options;
        options.rel = "top";
        options.cpus = cpus;
        options.env = fault_env("swapdir=1:" + banks[1] + ":" + tree.full("spare"));
        const run_result r = run_vlq(tree, {"-ALL", "NEWB"}, options);
        std::string again;
        for (const std::string& name : tree.listing(first))
            again += "Program : " + name + " ... \n";
        EXPECT_EQ(r.out, k_all_header + warm + dir_line(tree.full(second)) + again + total(40))
            << cpus << " processors";
        for (const std::string& name : tree.listing(first))
            EXPECT_EQ(tree.read(first + "/" + name), "<" + record(k_newb) + ">") << cpus << " processors";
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
