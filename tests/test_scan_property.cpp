// The fast, chunked scanner against an obviously correct one: the literal
// comparison at every field position, decided on the content as read.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_patcher.h"
#include "test_support.h"

namespace {

// Every field offset zz from 16 up to size - 16 whose volume field precedes it
// and which holds the old name (any name when IN_all).
std::vector<std::size_t> reference_scan(const std::string& IN_bytes, bool IN_all)
{
    std::vector<std::size_t> found;
    for (std::size_t zz = 16; zz + 16 <= IN_bytes.size(); ++zz)
        if (IN_bytes.compare(zz - 16, 16, k_volume) == 0 &&
            (IN_all || IN_bytes.compare(zz, 16, k_piano) == 0))
            found.push_back(zz);
    return found;
}

// Random bytes rich in near misses: pieces of the volume field and of the old
// name, whole records, volume fields back to back, zero runs.
std::string random_content(std::mt19937_64* IN_rng, std::size_t IN_size)
{
    static const std::string pieces[] = {k_volume,
                                         k_piano,
                                         k_grand,
                                         record(k_piano),
                                         k_volume + k_volume,
                                         k_volume.substr(0, 8),
                                         k_volume.substr(0, 15),
                                         k_piano.substr(0, 6),
                                         std::string(8, '\0'),
                                         std::string("o"),
                                         std::string("3"),
                                         std::string("oVulem")};
    std::string out;
    while (out.size() < IN_size) {
        std::uint64_t r = (*IN_rng)();
        if (r % 4 == 0)
            out += pieces[(r >> 8) % (sizeof pieces / sizeof pieces[0])];
        else
            out += static_cast<char>(r >> 16);
        if (r % 97 == 0) { // a near miss: one byte of a whole record changed
            std::string rec = record(k_piano);
            rec[(r >> 24) % 32] ^= static_cast<char>(1 + (r >> 32) % 255);
            out += rec;
        }
    }
    out.resize(IN_size);
    return out;
}

void set_names(bool IN_all)
{
    std::memcpy(scr_oldname, k_piano.data(), 16);
    std::memcpy(scr_newname, k_grand.data(), 16);
    mode_ALL = IN_all ? 1 : 0;
}

} // namespace

TEST(ScanProperty, FindFieldsMatchesTheLiteralScan)
{
    std::mt19937_64 rng(20261220);
    for (int i = 0; i < 20000; ++i) {
        const bool all = rng() % 2 == 0;
        const std::string bytes = random_content(&rng, rng() % (i < 10000 ? 200 : 5000));
        std::vector<std::size_t> found;
        find_fields(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, all ? 1 : 0,
                    reinterpret_cast<const unsigned char*>(k_piano.data()), &found);
        ASSERT_EQ(found, reference_scan(bytes, all)) << "case " << i << ", size " << bytes.size();
    }
}

TEST(ScanProperty, ChunkedPatchMatchesTheLiteralScan)
{
    std::mt19937_64 rng(42);
    temp_tree tree;
    const std::string path = tree.full("f.afp");
    for (int i = 0; i < 3000; ++i) {
        const bool all = rng() % 2 == 0;
        const std::string before = random_content(&rng, rng() % 3000);
        const std::size_t chunk = 1 + rng() % (rng() % 2 == 0 ? 40 : 700);
        std::string expected = before;
        const std::vector<std::size_t> fields = reference_scan(before, all);
        for (std::size_t zz : fields)
            expected.replace(zz, 16, k_grand);

        tree.write("f.afp", before);
        set_names(all);
        ASSERT_EQ(patch_file(path.c_str(), chunk), static_cast<int>(fields.size()))
            << "case " << i << ", chunk " << chunk << ", size " << before.size();
        ASSERT_EQ(tree.read("f.afp"), expected) << "case " << i << ", chunk " << chunk;
    }
}

namespace {

// Shares ranges out among a few threads of the test's own, as the walk's
// workers do, starting them in an order of IN_rng's choosing.
struct test_helpers {
    int threads;
    std::mt19937_64* rng;
};

void share_on_threads(work_context* IN_ctx, const open_file& IN_file, const file_identity&,
                      std::size_t IN_count, void (*IN_fn)(void*, std::size_t, const open_file&), void* IN_arg)
{
    auto* helpers = static_cast<test_helpers*>(IN_ctx->owner);
    std::vector<std::size_t> order(IN_count);
    for (std::size_t i = 0; i < IN_count; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), *helpers->rng);
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t k = next.fetch_add(1); k < IN_count; k = next.fetch_add(1))
            IN_fn(IN_arg, order[k], IN_file);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < helpers->threads; ++t)
        pool.emplace_back(run);
    run();
    for (std::thread& t : pool)
        t.join();
}

} // namespace

TEST(ScanProperty, PatchInRangesMatchesTheLiteralScan)
{
    // Ranges far smaller than the walk's, so that many edges fall on records,
    // and on volume fields held in bank name fields (-ALL): a write near an
    // edge must not change what the neighbouring range decides on.
    std::mt19937_64 rng(1221);
    temp_tree tree;
    const std::string path = tree.full("f.afp");
    for (int i = 0; i < 1500; ++i) {
        const bool all = rng() % 2 == 0;
        const std::string before = random_content(&rng, 64 + rng() % 3000);
        std::string expected = before;
        const std::vector<std::size_t> fields = reference_scan(before, all);
        for (std::size_t zz : fields)
            expected.replace(zz, 16, k_grand);

        test_helpers helpers{1 + static_cast<int>(rng() % 4), &rng};
        const std::size_t range = 1 + rng() % 200;
        work_context ctx{nullptr, nullptr, nullptr, share_on_threads, &helpers, 0, 0, 1 + rng() % 100, range};
        tree.write("f.afp", before);
        set_names(all);
        ASSERT_EQ(patch_file(path.c_str(), 0, &ctx), static_cast<int>(fields.size()))
            << "case " << i << ", range " << range << ", size " << before.size();
        ASSERT_EQ(tree.read("f.afp"), expected) << "case " << i << ", range " << range;
    }
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__linux__)
TEST(Platform, AVX2CheckAgreesWithTheCompilersOwn)
{
    // The compiler's check needs a runtime that Linux's C library has and
    // macOS's lacks; where both exist they must agree.
    EXPECT_EQ(cpu_has_avx2(), __builtin_cpu_supports("avx2") != 0 ? 1 : 0);
}
#endif
