/*
 * Plans benchmark files and makes their bytes on demand, so that no file has to be held whole in
 * memory. plan_workload picks a planner, which appends files whose sizes, seeds and record offsets
 * depend just on the workload's name and IN_files, and then totals the records. fill_bytes later
 * derives any range from the plan alone: random bytes first, records written over them. It finds
 * records by binary search, so each planner must leave them in offset order.
 */
#include "workload.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

std::uint64_t mix(std::uint64_t IN_x)
{
    // Without this addition an input of 0 would come out as 0, since the shifts and
    // multiplications below leave zero unchanged.
    IN_x += 0x9E3779B97F4A7C15ull;
    IN_x = (IN_x ^ (IN_x >> 30)) * 0xBF58476D1CE4E5B9ull;
    IN_x = (IN_x ^ (IN_x >> 27)) * 0x94D049BB133111EBull;
    return IN_x ^ (IN_x >> 31);
}

// A counter passed through mix, so equal starting states repeat the same sequence. Adding,
// removing or reordering a draw changes what the later draws of a plan give.
struct rng {
    std::uint64_t state;
    std::uint64_t next() { return mix(state++); }
    // Gives 0 to IN_n - 1; IN_n is a divisor and must not be zero.
    std::uint64_t below(std::uint64_t IN_n) { return next() % IN_n; }
    // Keeps the top 53 bits, which a double holds exactly, and divides by 2^53: at least 0, below
    // 1.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

const char* const k_other_names[] = {"ORGAN", "STRINGS",    "BASS01", "DRUMS",
                                     "CHOIR", "LEAD SYNTH", "PADS",   "E.PIANO 2"};
// Must match the length of k_other_names, since names are drawn as indices below it.
constexpr int k_other_count = 8;

const unsigned char k_volume[16] = {0x6F, 0x56, 0x75, 0x6C, 0x65, 0x6D, 0x00, 0x33, 0, 0, 0, 0, 0, 0, 0, 0};

// Cuts or zero-fills the name to 16 bytes, then exchanges the bytes of each pair: ORGAN becomes R,
// O, A, G, 0, N and ten zeros.
void stored_field(const std::string& IN_plain, unsigned char* IN_out)
{
    unsigned char plain[16] = {};
    std::memcpy(plain, IN_plain.data(), std::min<std::size_t>(IN_plain.size(), 16));
    for (std::size_t i = 0; i < 16; i += 2) {
        IN_out[i] = plain[i + 1];
        IN_out[i + 1] = plain[i];
    }
}

// Plants IN_count records at random, non-overlapping offsets, none touching the
// file's last byte.
void plant(rng* IN_rng, planned_file* IN_file, int IN_count, bool IN_bank)
{
    if (IN_file->size < 64)
        return;
    for (int i = 0; i < IN_count; ++i) {
        // The largest draw is size - 34, so a record's last byte is at size - 3 at the latest. The
        // size test above keeps the subtraction from wrapping.
        std::uint64_t at = IN_rng->below(IN_file->size - 33);
        bool clash = false;
        for (const planted_record& r : IN_file->records)
            clash = clash || (at + 32 > r.offset && r.offset + 32 > at);
        // A clashing draw is dropped, not repeated, so a file may get fewer than IN_count records.
        if (!clash)
            IN_file->records.push_back({at, IN_bank ? -1 : static_cast<int>(IN_rng->below(k_other_count))});
    }
    std::sort(IN_file->records.begin(), IN_file->records.end(),
              [](const planted_record& a, const planted_record& b) { return a.offset < b.offset; });
}

// Non-candidates are skipped even when they hold records, so the totals cover candidates alone.
void count(workload_plan* IN_plan)
{
    for (const planned_file& f : IN_plan->files) {
        if (!f.candidate)
            continue;
        std::size_t bank = 0;
        for (const planted_record& r : f.records)
            bank += r.name < 0 ? 1u : 0u;
        IN_plan->fields += f.records.size();
        IN_plan->fields_with_bank += bank;
        IN_plan->files_with_bank += bank > 0 ? 1u : 0u;
    }
}

void plan_tree(std::size_t IN_files, workload_plan* IN_plan)
{
    rng r{0x7265655Full ^ IN_files};
    const std::size_t per_dir = 100;
    // Rounds down and leaves the remainder to the last directory: 250 files give two directories,
    // of 100 and 150 candidates.
    const std::size_t dirs = std::max<std::size_t>(1, IN_files / per_dir);
    std::size_t made = 0;
    for (std::size_t d = 0; d < dirs; ++d) {
        std::string dir =
            "d" + std::to_string(d / 36) + "/d" + std::to_string(d / 6 % 6) + "/d" + std::to_string(d % 6);
        std::size_t here = d + 1 == dirs ? IN_files - made : per_dir;
        // Indices from here upwards are the non-candidates, one per ten candidates: 110 files
        // where here is 100.
        for (std::size_t i = 0; i < here + here / 10; ++i) {
            planned_file f;
            f.candidate = i < here;
            const char* ext =
                f.candidate ? (r.below(3) == 0 ? ".afi" : ".afp") : (r.below(2) == 0 ? ".wav" : ".txt");
            f.rel = dir + "/f" + std::to_string(i) + ext;
            // Log-uniform from 2 KiB to 64 KiB: median near 12 KiB.
            f.size = static_cast<std::uint64_t>(2048.0 * std::pow(32.0, r.unit()));
            f.seed = r.next();
            // About 5% of the files get renamed-bank records, 30% other names, and the rest none.
            double kind = r.unit();
            if (kind < 0.05)
                plant(&r, &f, 1 + static_cast<int>(r.below(3)), true);
            else if (kind < 0.35)
                plant(&r, &f, 1 + static_cast<int>(r.below(3)), false);
            IN_plan->files.push_back(std::move(f));
        }
        made += here;
    }
}

// Many small files, as a library of short programs gives: IN_files of 120 to
// 400 bytes, 500 in each directory, under three levels of folders.
void plan_small(std::size_t IN_files, workload_plan* IN_plan)
{
    rng r{0x736D616C6Cull ^ IN_files};
    const std::size_t per_dir = 500;
    // Rounds up, unlike plan_tree: 1200 files give directories of 500, 500 and 200.
    const std::size_t dirs = std::max<std::size_t>(1, (IN_files + per_dir - 1) / per_dir);
    std::size_t made = 0;
    for (std::size_t d = 0; d < dirs; ++d) {
        std::string dir = "s" + std::to_string(d / 100) + "/s" + std::to_string(d / 10 % 10) + "/s" +
                          std::to_string(d % 10) + "-" + std::to_string(d);
        std::size_t here = std::min(per_dir, IN_files - made);
        for (std::size_t i = 0; i < here; ++i) {
            planned_file f;
            f.candidate = true;
            f.rel = dir + "/p" + std::to_string(i) + (r.below(3) == 0 ? ".afi" : ".afp");
            f.size = 120 + r.below(281);
            f.seed = r.next();
            double kind = r.unit();
            if (kind < 0.05)
                plant(&r, &f, 1, true);
            else if (kind < 0.35)
                plant(&r, &f, 1, false);
            IN_plan->files.push_back(std::move(f));
        }
        made += here;
    }
}

void plan_big(workload_plan* IN_plan)
{
    rng r{0x626967ull};
    planned_file f;
    f.rel = "big.afp";
    f.candidate = true;
    f.size = std::uint64_t{1} << 30;
    f.seed = r.next();
    // About a thousand records spread evenly, one in three of the renamed bank.
    const std::uint64_t step = f.size / 1000;
    // A record starts at most step - 65 bytes into its own stretch, so it ends before the next one
    // begins and the list is sorted as built.
    for (std::uint64_t i = 0; i < 1000; ++i)
        f.records.push_back(
            {i * step + r.below(step - 64), r.below(3) == 0 ? -1 : static_cast<int>(r.below(8))});
    IN_plan->files.push_back(std::move(f));
}

void plan_dense(workload_plan* IN_plan)
{
    planned_file f;
    f.rel = "dense.afi";
    f.candidate = true;
    f.size = std::uint64_t{64} << 20;
    f.seed = 0x64656E7365ull;
    // Records lie back to back. The bound keeps the last byte free, which rules out the slot at
    // size - 32 and leaves 2097151 records.
    for (std::uint64_t at = 0; at + 32 <= f.size - 1; at += 32)
        f.records.push_back({at, -1});
    IN_plan->files.push_back(std::move(f));
}

} // namespace

// Expects a fresh IN_out: files are appended and totals added to what is there. The name is set
// even when it is unknown.
bool plan_workload(const std::string& IN_name, std::size_t IN_files, workload_plan* IN_out)
{
    IN_out->name = IN_name;
    if (IN_name == "tree")
        plan_tree(IN_files, IN_out);
    else if (IN_name == "small")
        plan_small(IN_files, IN_out);
    else if (IN_name == "big")
        plan_big(IN_out);
    else if (IN_name == "dense")
        plan_dense(IN_out);
    else
        return false;
    count(IN_out);
    return true;
}

void fill_bytes(const planned_file& IN_file, std::uint64_t IN_offset, unsigned char* IN_buf,
                std::size_t IN_len, const std::string& IN_bank)
{
    // Counter-based random bytes, so that any range can be made on its own.
    const std::uint64_t end = IN_offset + IN_len;
    // Each 8-byte word is made whole and clipped to the range. For offset 5 and length 10, word 0
    // gives its last 3 bytes and word 1 its first 7.
    for (std::uint64_t w = IN_offset / 8; w * 8 < end; ++w) {
        std::uint64_t v = mix(IN_file.seed ^ (w * 0xD1B54A32D192ED03ull));
        unsigned char bytes[8];
        std::memcpy(bytes, &v, 8);
        std::uint64_t lo = std::max(w * 8, IN_offset), hi = std::min(w * 8 + 8, end);
        std::memcpy(IN_buf + (lo - IN_offset), bytes + (lo - w * 8), static_cast<std::size_t>(hi - lo));
    }
    unsigned char bank[16];
    stored_field(IN_bank, bank);
    // A record that starts up to 31 bytes before the range still reaches into it: for offset 100
    // the search begins at 69, whose record covers 69 to 100. Small offsets use 0 to avoid
    // wrapping.
    auto first =
        std::lower_bound(IN_file.records.begin(), IN_file.records.end(), IN_offset >= 32 ? IN_offset - 31 : 0,
                         [](const planted_record& r, std::uint64_t at) { return r.offset < at; });
    for (auto it = first; it != IN_file.records.end() && it->offset < IN_offset + IN_len; ++it) {
        unsigned char rec[32];
        std::memcpy(rec, k_volume, 16);
        if (it->name < 0)
            std::memcpy(rec + 16, bank, 16);
        else
            stored_field(k_other_names[it->name], rec + 16);
        for (std::size_t i = 0; i < 32; ++i) {
            std::uint64_t at = it->offset + i;
            if (at >= IN_offset && at < IN_offset + IN_len)
                IN_buf[at - IN_offset] = rec[i];
        }
    }
}
