// Trees built to trip the walk: link cycles, strange names, great depth, huge
// arguments. Each run must end, print exactly its report, and change nothing but
// the bank name fields it reports.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct hostile_case {
    const char* name;
    std::function<void(const temp_tree&)> build;
    std::vector<std::string> args;
    std::function<std::string(const temp_tree&)> report;
    std::vector<std::pair<std::string, std::string>> files; // path, bytes expected after the run
};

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
    const std::string huge_name = "ABCDEFGHIJKLMNOP" + std::string(10000 - 16, 'Z');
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
             return dir_line(t.full("a")) + dir_line(t.full("a/b")) + "Program : f.afp : 1 patchs\n" +
                    total(1);
         },
         {{"a/b/f.afp", k_after}}},
        {"cycle_through_two_links",
         [&](const temp_tree& t) {
             t.write("x/y/f.afi", k_before);
             t.symlink("../../z", "x/y/to_z");
             t.symlink("../x", "z/to_x");
         },
         {"PIANO", "GRAND", "-R"},
         [](const temp_tree&) { return total(0); },
         {{"x/y/f.afi", k_before}}},
#ifndef _WIN32
        // Names no Windows file can have.
        {"newline_in_name",
         [&](const temp_tree& t) { t.write("two\nlines.afp", k_before); },
         {"PIANO", "GRAND"},
         [](const temp_tree&) { return std::string("Program : two\nlines.afp : 1 patchs\n") + total(1); },
         {{"two\nlines.afp", k_after}}},
        {"bytes_that_are_not_utf8_in_name",
         [&](const temp_tree& t) { t.write("\xff\xfe\x80 bank.afi", k_before); },
         {"PIANO", "GRAND"},
         [](const temp_tree&) {
             return std::string("Multisample : \xff\xfe\x80 bank.afi : 1 patchs\n") + total(1);
         },
         {{"\xff\xfe\x80 bank.afi", k_after}}},
#endif
        {"format_directives_in_names",
         [&](const temp_tree& t) { t.write("%s%n%x/%n.afp", k_before); },
         {"PIANO", "GRAND"},
         [](const temp_tree& t) {
             return dir_line(t.full("%s%n%x")) + "Program : %n.afp : 1 patchs\n" + total(1);
         },
         {{"%s%n%x/%n.afp", k_after}}},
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
        const std::string old_echo = c.args[0].substr(0, 16);
        EXPECT_EQ(r.out, run_header(old_echo, c.args[1]) + "\nDirectory : . \n" + c.report(tree)) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        for (const auto& f : c.files)
            EXPECT_EQ(tree.read(f.first), f.second) << c.name << ": " << f.first;
    }
}
