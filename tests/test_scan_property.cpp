// The fast, chunked scanner against an obviously correct one: the literal
// comparison at every field position, decided on the content as read.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "file_patcher.h"
#include "literal_check.h"
#include "test_support.h"

namespace {

const unsigned char* bytes_of(const std::string& IN_s)
{
    return reinterpret_cast<const unsigned char*>(IN_s.data());
}

// The literal comparison for the old name the tests rename.
std::vector<std::size_t> reference_scan(const std::string& IN_bytes, bool IN_all)
{
    return literal_fields(bytes_of(IN_bytes), IN_bytes.size(), IN_all ? 1 : 0, bytes_of(k_piano));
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

namespace {

// Room for IN_size bytes starting IN_align bytes past a 64-byte boundary,
// whatever the allocator gives.
struct aligned_bytes {
    std::vector<unsigned char> storage;
    unsigned char* at;
    aligned_bytes(std::size_t IN_size, std::size_t IN_align) : storage(IN_size + 128)
    {
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(storage.data());
        at = storage.data() + (64 - address % 64) % 64 + IN_align;
    }
};

// Volume fields with their last byte wrong, three random bytes after each:
// both anchors of the vector forms are in place there, so that their masks
// hold starts whose windows fail, before and past the last window.
std::string near_misses(std::size_t IN_size)
{
    std::mt19937_64 rng(1603);
    std::string out;
    while (out.size() < IN_size) {
        std::string miss = k_volume;
        miss[15] = '\x01';
        out += miss.substr(0, 16);
        for (int i = 0; i < 3; ++i)
            out += static_cast<char>(rng());
    }
    out.resize(IN_size);
    return out;
}

// The fields find_fields gives for IN_len bytes at IN_buf, from IN_first on.
std::vector<std::size_t> fields_found(const unsigned char* IN_buf, std::size_t IN_len, std::size_t IN_first,
                                      bool IN_all)
{
    std::vector<std::size_t> found;
    find_fields(IN_buf, IN_len, IN_first, IN_all ? 1 : 0, bytes_of(k_piano), &found);
    return found;
}

// Up to 300 bytes: no block at all, one and several blocks of 64 and of 128
// starts, and every tail after them.
constexpr std::size_t k_edge_lengths = 300;

} // namespace

TEST(ScanProperty, FindFieldsSeesEveryWindowUpToTheLastAndNoFurther)
{
    // One record at each place a window can start in each length, the last
    // one included, and past it: a record that runs over the end lies in the
    // buffer, where a scan that reads too far would find it. The buffer's
    // alignment changes from case to case, through all 64.
    const std::string background = near_misses(k_edge_lengths + 32);
    for (std::size_t len = 0; len <= k_edge_lengths; ++len) {
        for (std::size_t pos = 0; pos < len; ++pos) {
            const std::size_t align = (pos + len / 3) % 64;
            aligned_bytes buf(k_edge_lengths + 32, align);
            std::memcpy(buf.at, background.data(), background.size());
            const std::string rec = record(pos % 4 < 2 ? k_piano : k_grand);
            std::memcpy(buf.at + pos, rec.data(), rec.size());
            const bool all = (pos + len) % 2 == 0;
            const std::string seen(reinterpret_cast<const char*>(buf.at), len);
            ASSERT_EQ(fields_found(buf.at, len, 0, all), reference_scan(seen, all))
                << "length " << len << ", record at " << pos << ", alignment " << align << ", all " << all;
        }
    }
}

TEST(ScanProperty, FindFieldsStartsAtEveryFirstField)
{
    // Where the scan starts moves where its blocks end: records every 40
    // bytes, in turn named PIANO and GRAND, among near misses.
    std::string content = near_misses(k_edge_lengths + 32);
    for (std::size_t at = 5; at + 32 <= content.size(); at += 40)
        content.replace(at, 32, record(at % 80 == 5 ? k_piano : k_grand));
    for (std::size_t first = 0; first <= 100; ++first) {
        for (std::size_t len = 0; len <= k_edge_lengths; ++len) {
            const std::size_t align = (first + len) % 64;
            aligned_bytes buf(content.size(), align);
            std::memcpy(buf.at, content.data(), content.size());
            const bool all = len % 2 == 0;
            std::vector<std::size_t> expected;
            for (std::size_t zz : reference_scan(content.substr(0, len), all))
                if (zz >= first)
                    expected.push_back(zz);
            ASSERT_EQ(fields_found(buf.at, len, first, all), expected)
                << "first " << first << ", length " << len << ", alignment " << align << ", all " << all;
        }
    }
}

#ifndef _WIN32
TEST(ScanProperty, FindFieldsReadsNothingPastTheEnd)
{
    // The bytes end where a page that cannot be read begins: a load of the
    // vector forms that reaches past the end stops the test. No sanitizer
    // watches every processor's form.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    unsigned char* end = static_cast<unsigned char*>(pages) + page;
    ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
    std::string content = near_misses(k_edge_lengths);
    for (std::size_t back = 32; back <= content.size(); back += 45)
        content.replace(content.size() - back, 32, record(k_piano));
    for (std::size_t len = 0; len <= k_edge_lengths; ++len) {
        // The last len bytes of the content: a record ends at the very end.
        const std::string tail = content.substr(content.size() - len);
        std::memcpy(end - len, tail.data(), len);
        for (bool all : {false, true})
            ASSERT_EQ(fields_found(end - len, len, 0, all), reference_scan(tail, all))
                << "length " << len << ", all " << all;
    }
    munmap(pages, 2 * page);
}
#endif

TEST(ScanProperty, TheFuzzCorpusMatchesTheLiteralScan)
{
    // Each input as the fuzz target takes it, through its own check.
    temp_tree tree;
    const std::string path = tree.full("f.afp");
    std::error_code ec;
    std::size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VLQ_FUZZ_CORPUS, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(in.good() || in.eof()) << entry.path();
        std::string why;
        EXPECT_EQ(check_fuzz_input(bytes_of(input), input.size(), path.c_str(), &why), 0)
            << entry.path().filename() << ": " << why;
        ++inputs;
    }
    ASSERT_FALSE(ec) << VLQ_FUZZ_CORPUS << ": " << ec.message();
    EXPECT_GE(inputs, 6u) << "inputs in " << VLQ_FUZZ_CORPUS;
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

void share_on_threads(work_context* IN_ctx, const open_file& IN_file, std::size_t IN_count, range_fn IN_fn,
                      void* IN_arg, scan_scratch* IN_scratch)
{
    auto* helpers = static_cast<test_helpers*>(IN_ctx->owner);
    std::vector<std::size_t> order(IN_count);
    for (std::size_t i = 0; i < IN_count; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), *helpers->rng);
    std::atomic<std::size_t> next{0};
    auto run = [&](scan_scratch* IN_mine) {
        for (std::size_t k = next.fetch_add(1); k < IN_count; k = next.fetch_add(1))
            IN_fn(IN_arg, order[k], IN_file, IN_mine);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < helpers->threads; ++t)
        pool.emplace_back([&] {
            scan_scratch mine;
            run(&mine);
        });
    run(IN_scratch);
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
        work_context ctx{nullptr, nullptr,         nullptr, share_on_threads, &helpers, 0,
                         0,       1 + rng() % 100, range,   nullptr};
        tree.write("f.afp", before);
        set_names(all);
        ASSERT_EQ(patch_file(path.c_str(), 0, &ctx), static_cast<int>(fields.size()))
            << "case " << i << ", range " << range << ", size " << before.size();
        ASSERT_EQ(tree.read("f.afp"), expected) << "case " << i << ", range " << range;
    }
}

namespace {

int count_field(void* IN_count, const unsigned char*, long long, const std::vector<std::size_t>& IN_fields)
{
    *static_cast<std::size_t*>(IN_count) += IN_fields.size();
    return 0;
}

// The fields the scan finds in the file IN_path, through the buffers of
// IN_scratch.
std::size_t fields_scanned(const std::string& IN_path, scan_scratch* IN_scratch)
{
    open_file file;
    file_status status;
    std::size_t count = 0;
    if (file_open_read(nullptr, IN_path.c_str(), &file) != 0 || file_stat(file, &status) != 0 ||
        scan_records(file, status.size, 4096, 1, nullptr, field_sink{count_field, &count}, IN_scratch) !=
            scan_result::done)
        return ~std::size_t{0};
    return count;
}

} // namespace

TEST(ScanProperty, AThreadThatEndsWhileAnotherBeginsLeavesItsScansWhole)
{
    // Workers end while others begin their first scan: at the change to one
    // thread, at the end of a run. Each thread's buffers are its own and go
    // with its scans; none is left for the C runtime to free as the thread
    // ends, which some free after another thread has been given the memory.
    std::mt19937_64 rng(77);
    temp_tree tree;
    const std::string bytes = random_content(&rng, 40000);
    tree.write("f.afp", bytes);
    const std::string path = tree.full("f.afp");
    const std::size_t expected = reference_scan(bytes, true).size();
    ASSERT_GT(expected, 10u);
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> ending{0};
        std::size_t ended = 0, began = 0;
        std::thread first([&] {
            scan_scratch mine;
            for (int i = 0; i < 3; ++i)
                if (fields_scanned(path, &mine) == expected)
                    ++ended;
            ending.store(1);
        });
        while (ending.load() == 0)
            std::this_thread::yield();
        std::thread second([&] {
            scan_scratch mine;
            began = fields_scanned(path, &mine);
        });
        first.join();
        second.join();
        ASSERT_EQ(ended, 3u) << "round " << round;
        ASSERT_EQ(began, expected) << "round " << round;
    }
}

TEST(ScanProperty, NoPerThreadObjectOfTheToolHasADestructor)
{
    // With mingw-w64's threads, a thread's per-thread storage is freed
    // before the destructors of what it holds have run: they then free what
    // another thread may own by now. Per-thread variables of the tool are
    // therefore numbers and pointers only.
    const std::regex declaration(R"(thread_local\s+(?:static\s+)?([A-Za-z_][\w:]*(?:\s*\*)?)\s+\w+)");
    const std::regex plain(R"(bool|char|int|long|unsigned|double|std::u?int(8|16|32|64)_t|std::size_t|.*\*)");
    std::error_code ec;
    std::size_t files = 0, found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VLQ_SOURCES, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++files;
        for (std::size_t at = text.find("thread_local"); at != std::string::npos;
             at = text.find("thread_local", at + 1)) {
            std::smatch m;
            const std::string line = text.substr(at, text.find('\n', at) - at);
            ASSERT_TRUE(std::regex_search(line, m, declaration)) << entry.path().filename() << ": " << line;
            EXPECT_TRUE(std::regex_match(m[1].str(), plain)) << entry.path().filename() << ": " << line;
            ++found;
        }
    }
    ASSERT_FALSE(ec) << VLQ_SOURCES << ": " << ec.message();
    EXPECT_GT(files, 20u) << "sources in " << VLQ_SOURCES;
    EXPECT_GE(found, 2u) << "the survey's own, a number and a pointer";
}

TEST(Platform, AVX2IsUsedOnlyWhereTheProcessorHasItAndTheSystemSavesIt)
{
    const unsigned osxsave = 1u << 27, avx = 1u << 28, avx2 = 1u << 5, xmm = 2u, ymm = 4u, x87 = 1u;
    struct {
        const char* name;
        unsigned leaf1_ecx, leaf7_ebx, xcr0;
        int usable;
    } cases[] = {
        {"all_there", osxsave | avx, avx2, x87 | xmm | ymm, 1},
        {"all_there_and_more_state", osxsave | avx | 1u, avx2 | 1u, x87 | xmm | ymm | 0xE0u, 1},
        {"system_saves_no_vector_state", osxsave | avx, avx2, x87, 0},
        {"system_saves_no_upper_halves", osxsave | avx, avx2, x87 | xmm, 0},
        {"system_saves_upper_halves_only", osxsave | avx, avx2, x87 | ymm, 0},
        {"xgetbv_not_turned_on", avx, avx2, 0, 0},
        {"no_avx", osxsave, avx2, x87 | xmm | ymm, 0},
        {"avx_without_avx2", osxsave | avx, 0, x87 | xmm | ymm, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(avx2_usable(c.leaf1_ecx, c.leaf7_ebx, c.xcr0), c.usable) << c.name;
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__linux__)
TEST(Platform, AVX2CheckAgreesWithTheCompilersOwn)
{
    // The compiler's check needs a runtime that Linux's C library has and
    // macOS's lacks; where both exist they must agree.
    EXPECT_EQ(cpu_has_avx2(), __builtin_cpu_supports("avx2") != 0 ? 1 : 0);
}
#endif
