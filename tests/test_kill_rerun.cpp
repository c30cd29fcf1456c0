// A run killed at any moment leaves every bank name field whole, old or new,
// and every other byte as it was; running again finishes the job exactly.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct planned {
    std::string rel;
    std::string bytes;           // as made, with PIANO in every planted field
    std::vector<std::size_t> at; // offsets of the planted bank name fields
};

std::vector<planned> make_tree(const temp_tree& IN_tree, std::size_t IN_files)
{
    std::mt19937_64 rng(7);
    std::vector<planned> files;
    for (std::size_t i = 0; i < IN_files; ++i) {
        planned f;
        f.rel = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + (i % 3 == 0 ? ".afi" : ".afp");
        f.bytes.resize(1024 + rng() % 6000);
        for (char& c : f.bytes)
            c = static_cast<char>(rng());
        for (std::size_t k = rng() % 4, next = 0; k > 0; --k) {
            std::size_t at = next + rng() % 200;
            if (at + 32 > f.bytes.size())
                break;
            f.bytes.replace(at, 32, record(k_piano));
            f.at.push_back(at + 16);
            next = at + 32;
        }
        IN_tree.write(f.rel, f.bytes);
        files.push_back(std::move(f));
    }
    return files;
}

// Every planted field holds the old or the new name, whole; nothing else moved.
// Returns the number of fields already renamed.
std::size_t check_whole(const temp_tree& IN_tree, const std::vector<planned>& IN_files)
{
    std::size_t renamed = 0;
    for (const planned& f : IN_files) {
        std::string now = IN_tree.read(f.rel);
        std::string expected = f.bytes;
        for (std::size_t at : f.at) {
            if (now.compare(at, 16, k_grand) == 0) {
                expected.replace(at, 16, k_grand);
                ++renamed;
            }
        }
        EXPECT_TRUE(now == expected) << f.rel;
    }
    return renamed;
}

// The lines of a report with IN_root made "ROOT" and each file's outcome
// and the total left out, for comparing runs that found the tree at different stages.
std::vector<std::string> shape(const std::string& IN_report, const std::string& IN_root)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = IN_report.find('\n'); end != std::string::npos;
         end = IN_report.find('\n', start)) {
        std::string line = IN_report.substr(start, end - start);
        start = end + 1;
        for (std::size_t at = line.find(IN_root); at != std::string::npos; at = line.find(IN_root))
            line.replace(at, IN_root.size(), "ROOT");
        if (line.compare(0, 10, "Program : ") == 0 || line.compare(0, 14, "Multisample : ") == 0) {
            std::size_t cut = line.find(".af");
            line.resize(cut + 4);
        }
        if (line.compare(0, 9, " Patched ") == 0)
            line = " Patched";
        lines.push_back(line);
    }
    return lines; // a last line cut short by the kill is left out
}

} // namespace

TEST(KillAndRerun, KilledRunsLeaveWholeFieldsAndTheRerunFinishes)
{
    // On one processor and on all: the walk on several threads must keep the
    // same promises.
#ifdef _WIN32
    const int forms[] = {0};
#else
    const int forms[] = {1, 0};
#endif
    for (int cpus : forms) {
        temp_tree reference, tree;
        const std::vector<planned> files = make_tree(reference, 2000);
        make_tree(tree, 2000);

        auto start = std::chrono::steady_clock::now();
        run_options options;
        options.cpus = cpus;
        run_result full = run_vlq(reference, {"PIANO", "GRAND"}, options);
        ASSERT_EQ(full.status, 0);
        const long full_us = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count());
        const std::vector<std::string> full_shape = shape(full.out, reference.root());

        std::mt19937_64 rng(11);
        int killed = 0;
        std::size_t renamed_before = 0;
        for (int i = 0; i < 20; ++i) {
            std::string out;
            killed += run_vlq_killed(tree, {"PIANO", "GRAND"},
                                     static_cast<long>(rng() % static_cast<std::uint64_t>(full_us + 1)), &out,
                                     cpus);
            // What was printed before the kill is the start of the whole report.
            const std::vector<std::string> printed = shape(out, tree.root());
            ASSERT_LE(printed.size(), full_shape.size()) << cpus;
            for (std::size_t k = 0; k < printed.size(); ++k)
                ASSERT_EQ(printed[k], full_shape[k]) << cpus << " processors, line " << k;
            std::size_t renamed = check_whole(tree, files);
            EXPECT_GE(renamed, renamed_before);
            renamed_before = renamed;
        }
        EXPECT_GT(killed, 0) << "no run was stopped before its end";
        ASSERT_EQ(run_vlq(tree, {"PIANO", "GRAND"}, options).status, 0);
        for (const planned& f : files)
            ASSERT_TRUE(tree.read(f.rel) == reference.read(f.rel)) << f.rel;
        std::printf("kill and rerun (%s): %d of 20 runs killed, a whole run took %ld us\n",
                    cpus == 1 ? "one processor" : "all processors", killed, full_us);
    }
}
