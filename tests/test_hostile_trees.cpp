// Trees built to trip the walk: link cycles, strange names, great depth, huge
// arguments. Each run must end, print exactly its report, and change nothing but
// the bank name fields it reports.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// One tree and one run over it. The expected report is a function because its lines hold full
// paths, known only once the tree exists. args must start with the old and the new name, as the
// test builds the expected header from the first two entries; options follow them.
struct hostile_case {
    const char* name;
    std::function<void(const temp_tree&)> build;
    std::vector<std::string> args;
    std::function<std::string(const temp_tree&)> report;
    std::vector<std::pair<std::string, std::string>> files; // path, bytes expected after the run
    // Other reports the platform's listing order allows; empty: none.
    std::function<std::vector<std::string>(const temp_tree&)> other_reports = nullptr;
};

// Joins the part to itself with slashes: 3 levels of "d" give "d/d/d", and 0 levels an empty
// string.
std::string deep_path(int IN_levels, const std::string& IN_part)
{
    std::string rel;
    for (int i = 0; i < IN_levels; ++i)
        rel += (i ? "/" : "") + IN_part;
    return rel;
}

} // namespace

TEST(HostileTrees, EveryRunEndsWithItsExactReport)
{
    // Only the first 16 bytes can matter in a 16-byte field: the record in the last case holds
    // just those, pairwise exchanged, and must still match despite the 9984 Zs that follow.
    const std::string huge_name = "ABCDEFGHIJKLMNOP" + std::string(10000 - 16, 'Z');
    // The brackets put the record at offset 1 and show that the bytes on either side survive. The
    // build functions hold this string by reference, so it has to outlive the cases.
    const std::string k_before = "<" + record(k_piano) + ">";
    const std::string k_after = "<" + record(k_grand) + ">";
    const hostile_case cases[] = {
        {"link_two_levels_up",
         [&](const temp_tree& t) {
             t.write("a/b/f.afp", k_before);
             t.symlink("../..", "a/b/up");
         },
         {"PIANO", "GRAND"},
         [](const temp_tree& t) {
             // The link a/b/up leads back to the root of the tree, already being walked, so it
             // gets no directory line and the file is counted once.
             return dir_line(t.full("a")) + dir_line(t.full("a/b")) + "Program : f.afp : 1 patchs\n" +
                    total(1);
         },
         {{"a/b/f.afp", k_after}}},
        {"cycle_through_two_links",
         [&](const temp_tree& t) {
             // Each link resolves from the directory holding it: x/y/to_z leads to z, and z/to_x
             // back to x. With -R no directory is entered, so the file keeps its old name.
             t.write("x/y/f.afi", k_before);
             t.symlink("../../z", "x/y/to_z");
             t.symlink("../x", "z/to_x");
         },
         {"PIANO", "GRAND", "-R"},
         [](const temp_tree&) { return total(0); },
         {{"x/y/f.afi", k_before}}},
        {"cycle_through_two_links_walked_into",
         [&](const temp_tree& t) {
             t.write("x/y/f.afi", k_before);
             t.symlink("../../z", "x/y/to_z");
             t.symlink("../x", "z/to_x");
         },
         {"PIANO", "GRAND"},
         // x first: z is met through its link below x, then by its own name;
         // z first: x is met through its link below z, then by its own name.
         [](const temp_tree& t) {
             const std::string f = "Multisample : f.afi : 1 patchs\n";
             const std::string z = dir_line(t.full("x/y/to_z"));
             return dir_line(t.full("x")) + dir_line(t.full("x/y")) + f + z + dir_line(t.full("z")) +
                    total(1);
         },
         {{"x/y/f.afi", k_after}},
         [](const temp_tree& t) {
             // The first report differs only in y listing its link before its file. In the second,
             // z comes first and the file is patched through z/to_x/y; x is then walked again
             // under its own name and the file, already renamed, shows no match. There to_z prints
             // nothing, so y's own order makes no difference.
             const std::string f = "Multisample : f.afi : 1 patchs\n";
             const std::string z = dir_line(t.full("x/y/to_z"));
             return std::vector<std::string>{
                 dir_line(t.full("x")) + dir_line(t.full("x/y")) + z + f + dir_line(t.full("z")) + total(1),
                 dir_line(t.full("z")) + dir_line(t.full("z/to_x")) + dir_line(t.full("z/to_x/y")) + f +
                     dir_line(t.full("x")) + dir_line(t.full("x/y")) + "Multisample : f.afi ... \n" +
                     total(1)};
         }},
        {"format_directives_in_a_name_without_match",
         [&](const temp_tree& t) { t.write("%s%n%x.afp", "no record"); },
         {"PIANO", "GRAND"},
         [](const temp_tree&) { return std::string("Program : %s%n%x.afp ... \n") + total(0); },
         {{"%s%n%x.afp", "no record"}}},
        {"format_directives_in_a_name_that_fails",
         [&](const temp_tree& t) { t.mkdir("%n%s.afi"); },
         {"PIANO", "GRAND", "-R"},
         [](const temp_tree& t) {
             // The directory is taken for a bank file by its ending and fails to open. Its name
             // must come out literally in both messages, and the failure adds nothing to the
             // total.
             return "Impossible d'ouvrir le fichier " + t.full("%n%s.afi") +
                    "\nMultisample : %n%s.afi : Error \n" + total(0);
         },
         {}},
        {"three_hundred_levels",
         [&](const temp_tree& t) { t.write(deep_path(300, "d") + "/deep.afp", k_before); },
         {"PIANO", "GRAND"},
         [](const temp_tree& t) {
             std::string out;
             for (int i = 1; i <= 300; ++i)
                 out += dir_line(t.full(deep_path(i, "d")));
             return out + "Program : deep.afp : 1 patchs\n" + total(1);
         },
         {{deep_path(300, "d") + "/deep.afp", k_after}}},
        {"old_name_of_ten_thousand_bytes",
         [&](const temp_tree& t) { t.write("f.afp", "<" + record("BADCFEHGJILKNMPO") + ">"); },
         {huge_name, "GRAND"},
         [](const temp_tree&) { return std::string("Program : f.afp : 1 patchs\n") + total(1); },
         {{"f.afp", k_after}}},
    };
    for (const hostile_case& c : cases) {
        temp_tree tree;
        c.build(tree);
        run_result r = run_vlq(tree, c.args);
        // The header shows the old name cut to 16 bytes; shorter names pass through substr
        // unchanged.
        const std::string head = run_header(c.args[0].substr(0, 16), c.args[1]) + "\nDirectory : . \n";
        std::vector<std::string> allowed = {head + c.report(tree)};
        // Calling an empty std::function throws, so cases with a single possible report must skip
        // this.
        if (c.other_reports != nullptr)
            for (const std::string& other : c.other_reports(tree))
                allowed.push_back(head + other);
        // The whole output must equal one allowed report; the output is added by hand because a
        // failed iterator comparison would not show it.
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), r.out), allowed.end()) << c.name << ":\n"
                                                                                   << r.out;
        // A file that cannot be opened still leaves the exit status at 0.
        EXPECT_EQ(r.status, 0) << c.name;
        for (const auto& f : c.files)
            EXPECT_EQ(tree.read(f.first), f.second) << c.name << ": " << f.first;
    }
}
