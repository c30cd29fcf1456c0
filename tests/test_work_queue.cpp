// The walk on several threads prints the report a single thread prints, byte
// for byte, and leaves the same bytes in every file: on a tree with errors,
// links, hard links, files met twice and large files shared out in ranges.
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
#endif
