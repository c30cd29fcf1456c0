// Makes a benchmark workload, or checks one byte for byte against its plan.
//   vlq_bench_gen make WORKLOAD FILES DIR
//   vlq_bench_gen verify WORKLOAD FILES DIR BANK
// verify prints "files_with_bank fields_with_bank" and exits 1 on any difference.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "workload.h"

namespace fs = std::filesystem;

namespace {

// Both modes build the same bytes from a plan, so no reference copy is stored: main plans the
// workload from its name and file count, make writes the bytes, and verify builds them again and
// compares. verify must therefore get the same name and count as make. Data moves in pieces of
// k_chunk bytes, so the buffers do not grow with file size.
constexpr std::size_t k_chunk = std::size_t{1} << 20;

int make(const workload_plan& IN_plan, const fs::path& IN_dir)
{
    std::error_code ec;
    // Clears what an earlier run left, so that no file outside the new plan stays in the tree.
    fs::remove_all(IN_dir, ec);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[k_chunk]);
    for (const planned_file& f : IN_plan.files) {
        fs::path path = IN_dir / f.rel;
        fs::create_directories(path.parent_path(), ec);
        std::FILE* out = std::fopen(path.string().c_str(), "wb");
        if (out == nullptr) {
            std::perror(path.string().c_str());
            return 1;
        }
        for (std::uint64_t at = 0; at < f.size; at += k_chunk) {
            std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(k_chunk, f.size - at));
            fill_bytes(f, at, buf.get(), len, "PIANO");
            if (std::fwrite(buf.get(), 1, len, out) != len) {
                std::perror(path.string().c_str());
                std::fclose(out);
                return 1;
            }
        }
        // Buffered bytes may be written only at the close, so a full disk can show here first.
        if (std::fclose(out) != 0) {
            std::perror(path.string().c_str());
            return 1;
        }
    }
    std::printf("%zu files, %zu candidates with the bank, %zu of %zu fields with it\n", IN_plan.files.size(),
                IN_plan.files_with_bank, IN_plan.fields_with_bank, IN_plan.fields);
    return 0;
}

int verify(const workload_plan& IN_plan, const fs::path& IN_dir, const std::string& IN_bank)
{
    std::unique_ptr<unsigned char[]> want(new unsigned char[k_chunk]), got(new unsigned char[k_chunk]);
    int bad = 0;
    for (const planned_file& f : IN_plan.files) {
        fs::path path = IN_dir / f.rel;
        std::FILE* in = std::fopen(path.string().c_str(), "rb");
        if (in == nullptr) {
            std::printf("missing: %s\n", f.rel.c_str());
            ++bad;
            continue;
        }
        // The bound is <= so that a size that is a multiple of k_chunk gets a last round with len
        // 0, which finds bytes past the planned end: 2 MiB gives rounds at 0, 1 MiB and 2 MiB. An
        // empty file gets one such round.
        for (std::uint64_t at = 0; at <= f.size; at += k_chunk) {
            std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(k_chunk, f.size - at));
            // Files that are not candidates must still hold PIANO, since a rename has to leave
            // them alone.
            fill_bytes(f, at, want.get(), len, f.candidate ? IN_bank : std::string("PIANO"));
            // Asking for a whole chunk, not len, makes a file that is too long give n > len.
            std::size_t n = std::fread(got.get(), 1, k_chunk, in);
            if (n != len || std::memcmp(want.get(), got.get(), len) != 0) {
                std::printf("differs: %s near offset %llu\n", f.rel.c_str(),
                            static_cast<unsigned long long>(at));
                ++bad;
                break;
            }
            if (len < k_chunk)
                break;
        }
        std::fclose(in);
    }
    // These are the plan's figures, printed even after a difference; the exit code tells whether
    // the files matched.
    std::printf("%zu %zu\n", IN_plan.files_with_bank, IN_plan.fields_with_bank);
    return bad == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    workload_plan plan;
    if (argc >= 5 && plan_workload(argv[2], std::strtoul(argv[3], nullptr, 10), &plan)) {
        if (std::strcmp(argv[1], "make") == 0 && argc == 5)
            return make(plan, argv[4]);
        if (std::strcmp(argv[1], "verify") == 0 && argc == 6)
            return verify(plan, argv[4], argv[5]);
    }
    std::printf("usage: vlq_bench_gen make WORKLOAD FILES DIR | verify WORKLOAD FILES DIR BANK\n");
    return 2;
}
