// Large runs, kept out of the default test run (CI runs this binary on its own):
// a tree of 200,000 candidates and a 4 GiB sparse file, in bounded memory.
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// 32 MiB, in the unit of peak_rss_kib.
constexpr long k_memory_limit_kib = 32 * 1024;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& IN_text, const std::string& IN_what)
{
    std::size_t n = 0;
    for (std::size_t at = IN_text.find(IN_what); at != std::string::npos; at = IN_text.find(IN_what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(Scale, TwoHundredThousandCandidates)
{
    temp_tree tree;
    const std::string with = "head" + record(k_piano) + "tail", without = std::string(64, 'x');
    for (int d = 0; d < 200; ++d) {
        tree.mkdir("d" + std::to_string(d));
        // Multiples of 10 are even, so the files holding a record all end in .afi: 100 in each
        // directory, 20,000 in the tree.
        for (int i = 0; i < 1000; ++i)
            tree.write("d" + std::to_string(d) + "/f" + std::to_string(i) + (i % 2 ? ".afp" : ".afi"),
                       i % 10 == 0 ? with : without);
    }
    run_result r = run_vlq(tree, {"PIANO", "GRAND"});
    ASSERT_EQ(r.status, 0);
    // The 200 directories made above and the top itself.
    EXPECT_EQ(count(r.out, "\nDirectory : "), 201u);
    EXPECT_EQ(count(r.out, "Multisample : ") + count(r.out, "Program : "), 200000u);
    EXPECT_EQ(count(r.out, " : 1 patchs\n"), 20000u);
    EXPECT_EQ(count(r.out, " ... \n"), 180000u);
    EXPECT_NE(r.out.find("\n\n Patched 20000 files\n"), std::string::npos);
    EXPECT_EQ(tree.read("d199/f990.afi"), "head" + record(k_grand) + "tail");
    EXPECT_EQ(tree.read("d199/f991.afp"), without);
    EXPECT_LT(r.peak_rss_kib, k_memory_limit_kib);
    std::printf("200,000 candidates: peak memory at most %ld KiB\n", r.peak_rss_kib);
}

TEST(Scale, TwentyThousandLevels)
{
    // The report alone would be 400 MB of headers here; the 5,000 levels of
    // the walk's tests check it whole. This checks the memory the depth costs.
    temp_tree tree;
    std::string rel;
    // The path grows to 39,999 characters, far beyond the 4096 bytes Linux takes in one path
    // argument.
    for (int i = 0; i < 20000; ++i)
        rel += i ? "/d" : "d";
    tree.write(rel + "/deep.afp", record(k_piano) + "z");
    run_options options;
    options.out = output_to::full_device;
    // With 64 descriptors for 20,000 levels, the run can't hold a directory open for each level it
    // is in.
    options.descriptor_limit = 64;
    run_result r = run_vlq(tree, {"PIANO", "GRAND"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree.read(rel + "/deep.afp"), record(k_grand) + "z");
    EXPECT_LT(r.peak_rss_kib, 2 * k_memory_limit_kib);
    std::printf("20,000 levels: peak memory at most %ld KiB\n", r.peak_rss_kib);
}

TEST(Scale, FourGibibyteSparseFile)
{
    temp_tree tree;
    tree.write("sparse.afp", "");
    const std::string path = tree.full("sparse.afp");
    const off_t size = off_t{4} << 30;
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Extending the file this way leaves a hole that reads as zeros, so the test doesn't have to
    // write 4 GiB.
    ASSERT_EQ(ftruncate(fd, size), 0);
    // One record at the start, one across the 2 GiB mark, one ending the file.
    const off_t at[] = {0, (off_t{2} << 30) - 20, size - 32};
    // The middle record has 20 bytes before the 2 GiB mark and 12 after it, so an offset kept in a
    // signed 32-bit number would overflow inside it.
    for (off_t a : at)
        ASSERT_EQ(pwrite(fd, record(k_piano).data(), 32, a), 32);
    ASSERT_EQ(close(fd), 0);

    run_result r = run_vlq(tree, {"PIANO", "GRAND"});
    EXPECT_EQ(r.out, run_header("PIANO", "GRAND") + "\nDirectory : . \nProgram : sparse.afp : 3 patchs\n" +
                         "\n\n Patched 1 files\n");
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, size);
    for (off_t a : at) {
        char buf[34] = {};
        // Reading starts one byte early to see the neighbour before the record too, except at
        // offset 0, which has none. For the last record the file ends after 33 of the 34 bytes,
        // hence the check for at least 32.
        off_t from = a > 0 ? a - 1 : 0;
        ssize_t n = pread(fd, buf, 34, from);
        ASSERT_GE(n, 32);
        EXPECT_EQ(std::string(buf + (a - from), 32), record(k_grand)) << "record at " << a;
        // The byte before a record lies in the hole and must still be zero, which shows that the
        // write didn't begin too early.
        if (a > 0) {
            EXPECT_EQ(buf[0], '\0');
        }
    }
    close(fd);
    EXPECT_LT(r.peak_rss_kib, k_memory_limit_kib);
    std::printf("4 GiB sparse file: peak memory at most %ld KiB\n", r.peak_rss_kib);
}
