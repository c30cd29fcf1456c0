#include "record_scan.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

// VLQ_SCAN_SSE2 and VLQ_SCAN_PORTABLE pin the scan to one of its simpler forms,
// so that every form can be built and tested on any x86 machine, and the
// portable one on any arm64 machine too.
#if defined(__SSE2__) && !defined(VLQ_SCAN_PORTABLE)
#define VLQ_X86_SCAN 1
#include <immintrin.h>
#elif defined(__aarch64__) && !defined(VLQ_SCAN_PORTABLE)
// Every arm64 processor has NEON: no check at run time.
#define VLQ_NEON_SCAN 1
#include <arm_neon.h>
#endif

const int Scrambe[18] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 17, 16};

const unsigned char data_Volume3[k_field_size] = {0x6F, 0x56, 0x75, 0x6C, 0x65, 0x6D, 0x00, 0x33,
                                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

void to_stored_order(const char* IN_plain, char* IN_stored)
{
    for (std::size_t i = 0; i < k_field_size; ++i)
        IN_stored[Scrambe[i]] = IN_plain[i];
}

// A record needs 16 bytes of volume field before the bank name field, and the
// next step must see every window that did not fit in this one.
constexpr std::size_t k_record_size = 2 * k_field_size;
constexpr std::size_t k_carry = k_record_size - 1;

// Two bytes of the volume field that rarely stand 7 apart in other data: its
// first byte, which occurs nowhere else in it, and the '3'.
constexpr unsigned char k_anchor_first = 0x6F;
constexpr std::size_t k_anchor_at = 7;
constexpr unsigned char k_anchor_second = 0x33;

namespace {

// Where the matches of one scan go.
struct scan_target {
    const unsigned char* buf;
    int all;
    const unsigned char* old_name;
    std::vector<std::size_t>* out;
};

void check_window(const scan_target& IN_t, std::size_t IN_vol)
{
    if (std::memcmp(IN_t.buf + IN_vol, data_Volume3, k_field_size) != 0)
        return;
    std::size_t field = IN_vol + k_field_size;
    if (IN_t.all == 1 || std::memcmp(IN_t.buf + field, IN_t.old_name, k_field_size) == 0)
        IN_t.out->push_back(field);
}

#if defined(VLQ_X86_SCAN) || defined(VLQ_NEON_SCAN)

// Checks the windows starting at IN_vol + i for each bit i of IN_mask, up to IN_last.
void check_mask(const scan_target& IN_t, std::size_t IN_vol, std::uint64_t IN_mask, std::size_t IN_last)
{
    while (IN_mask != 0) {
        std::size_t at = IN_vol + static_cast<std::size_t>(__builtin_ctzll(IN_mask));
        if (at > IN_last)
            return;
        check_window(IN_t, at);
        IN_mask &= IN_mask - 1;
    }
}

#endif

#if defined(VLQ_X86_SCAN)

// The loads for a start reach 22 bytes past it, and blocks are only taken
// while their last start leaves room for a whole window (32 bytes).
inline std::uint64_t block16_mask(const unsigned char* IN_p)
{
    const __m128i first = _mm_set1_epi8(static_cast<char>(k_anchor_first));
    const __m128i second = _mm_set1_epi8(static_cast<char>(k_anchor_second));
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(IN_p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(IN_p + k_anchor_at));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
}

std::size_t scan_blocks_sse2(const scan_target& IN_t, std::size_t IN_vol, std::size_t IN_last)
{
    for (; IN_vol + 63 <= IN_last; IN_vol += 64) {
        const unsigned char* p = IN_t.buf + IN_vol;
        std::uint64_t mask = block16_mask(p) | block16_mask(p + 16) << 16 | block16_mask(p + 32) << 32 |
                             block16_mask(p + 48) << 48;
        if (mask != 0)
            check_mask(IN_t, IN_vol, mask, IN_last);
    }
    return IN_vol;
}

__attribute__((target("avx2"))) inline __m256i block32_matches(const unsigned char* IN_p)
{
    const __m256i first = _mm256_set1_epi8(static_cast<char>(k_anchor_first));
    const __m256i second = _mm256_set1_epi8(static_cast<char>(k_anchor_second));
    return _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(IN_p)), first),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(IN_p + k_anchor_at)), second));
}

__attribute__((target("avx2"))) inline std::uint64_t block64_mask(__m256i IN_low, __m256i IN_high)
{
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(IN_low)) |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(IN_high))} << 32;
}

// 128 window starts per step, tested at once: in most data no step has any.
__attribute__((target("avx2"))) std::size_t scan_blocks_avx2(const scan_target& IN_t, std::size_t IN_vol,
                                                             std::size_t IN_last)
{
    for (; IN_vol + 127 <= IN_last; IN_vol += 128) {
        const unsigned char* p = IN_t.buf + IN_vol;
        __m256i m0 = block32_matches(p), m1 = block32_matches(p + 32);
        __m256i m2 = block32_matches(p + 64), m3 = block32_matches(p + 96);
        __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3));
        if (_mm256_testz_si256(any, any) == 0) {
            check_mask(IN_t, IN_vol, block64_mask(m0, m1), IN_last);
            check_mask(IN_t, IN_vol + 64, block64_mask(m2, m3), IN_last);
        }
    }
    return IN_vol;
}

#if defined(VLQ_SCAN_SSE2)
const bool k_has_avx2 = false;
#else
const bool k_has_avx2 = cpu_has_avx2() == 1;
#endif
#endif

#if defined(VLQ_NEON_SCAN)

// Kept as lanes, one per start, not yet as bits: a step tests all its lanes
// at once and gathers bits only when one is set. As with SSE2, the loads
// reach 22 bytes past the first start.
inline uint8x16_t block16_matches(const unsigned char* IN_p)
{
    const uint8x16_t first = vdupq_n_u8(k_anchor_first);
    const uint8x16_t second = vdupq_n_u8(k_anchor_second);
    return vandq_u8(vceqq_u8(vld1q_u8(IN_p), first), vceqq_u8(vld1q_u8(IN_p + k_anchor_at), second));
}

// NEON has no instruction that gathers one bit per lane: each lane keeps a
// bit of its own, and sums of lanes, which never carry, put them together.
const std::uint8_t k_lane_bits[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};

inline std::uint64_t block16_mask(uint8x16_t IN_matches)
{
    const uint8x16_t bits = vandq_u8(IN_matches, vld1q_u8(k_lane_bits));
    return std::uint64_t{vaddv_u8(vget_low_u8(bits))} | std::uint64_t{vaddv_u8(vget_high_u8(bits))} << 8;
}

// Three rounds of pairwise sums leave the 64 starts' bits in order in the low
// eight lanes.
inline std::uint64_t block64_mask(uint8x16_t IN_m0, uint8x16_t IN_m1, uint8x16_t IN_m2, uint8x16_t IN_m3)
{
    const uint8x16_t bits = vld1q_u8(k_lane_bits);
    const uint8x16_t low = vpaddq_u8(vandq_u8(IN_m0, bits), vandq_u8(IN_m1, bits));
    const uint8x16_t high = vpaddq_u8(vandq_u8(IN_m2, bits), vandq_u8(IN_m3, bits));
    const uint8x16_t quads = vpaddq_u8(low, high);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(quads, quads)), 0);
}

// 64 starts per step, as SSE2 takes them. Whether a step has any: a
// narrowing shift keeps four bits of each lane, 64 in all, that one move to a
// general register tests; the bits of each start are only gathered when it has.
std::size_t scan_blocks_neon(const scan_target& IN_t, std::size_t IN_vol, std::size_t IN_last)
{
    for (; IN_vol + 63 <= IN_last; IN_vol += 64) {
        const unsigned char* p = IN_t.buf + IN_vol;
        const uint8x16_t m0 = block16_matches(p), m1 = block16_matches(p + 16);
        const uint8x16_t m2 = block16_matches(p + 32), m3 = block16_matches(p + 48);
        const uint8x16_t any = vorrq_u8(vorrq_u8(m0, m1), vorrq_u8(m2, m3));
        if (vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(any), 4)), 0) != 0)
            check_mask(IN_t, IN_vol, block64_mask(m0, m1, m2, m3), IN_last);
    }
    return IN_vol;
}
#endif

} // namespace

void find_fields(const unsigned char* IN_buf, std::size_t IN_len, std::size_t IN_first, int IN_all,
                 const unsigned char* IN_old, std::vector<std::size_t>* IN_out)
{
    if (IN_first < k_field_size)
        IN_first = k_field_size;
    if (IN_len < k_record_size || IN_first > IN_len - k_field_size)
        return;
    // Volume fields may start from `vol` up to `last`, so that the bank name
    // field after them lies wholly inside the buffer.
    const scan_target target{IN_buf, IN_all, IN_old, IN_out};
    std::size_t vol = IN_first - k_field_size;
    const std::size_t last = IN_len - k_record_size;
#if defined(VLQ_X86_SCAN)
    vol = k_has_avx2 ? scan_blocks_avx2(target, vol, last) : scan_blocks_sse2(target, vol, last);
    for (; vol <= last; vol += 16)
        check_mask(target, vol, block16_mask(IN_buf + vol), last);
#elif defined(VLQ_NEON_SCAN)
    vol = scan_blocks_neon(target, vol, last);
    for (; vol <= last; vol += 16)
        check_mask(target, vol, block16_mask(block16_matches(IN_buf + vol)), last);
#else
    while (vol <= last) {
        const void* hit = std::memchr(IN_buf + vol, k_anchor_first, last - vol + 1);
        if (hit == nullptr)
            break;
        std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - IN_buf);
        if (IN_buf[at + k_anchor_at] == k_anchor_second)
            check_window(target, at);
        vol = at + 1;
    }
#endif
}

// Where each read lands in the scratch's buffer: on a boundary of 64 bytes,
// with the bytes carried over from the step before just below it. A
// processor copies a read into memory that starts a few bytes past a page
// boundary two or three times slower than into memory aligned to 64 bytes,
// for its loads and stores seem to overlap; where a buffer from the heap falls
// is left to chance, and a carry of 31 bytes puts every read after the first
// off that boundary.
constexpr std::size_t k_lead = 64;
constexpr std::size_t k_align = 64;
static_assert(k_lead >= k_carry && k_lead % k_align == 0, "the carry fits below an aligned read");

// The scratch's buffer with room for a read of IN_size bytes at k_lead from
// its start, grown when it has less; null when that much cannot be had.
static unsigned char* scan_buffer(scan_scratch* IN_scratch, std::size_t IN_size)
{
    if (IN_scratch->capacity < IN_size) {
        IN_scratch->buffer.reset(new (std::nothrow) unsigned char[k_align - 1 + k_lead + IN_size]);
        IN_scratch->capacity = IN_scratch->buffer ? IN_size : 0;
    }
    if (!IN_scratch->buffer)
        return nullptr;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(IN_scratch->buffer.get());
    return IN_scratch->buffer.get() + (k_align - at % k_align) % k_align;
}

scan_result scan_record_range(const open_file& IN_file, long long IN_size, long long IN_from, long long IN_to,
                              std::size_t IN_chunk, int IN_all, const unsigned char* IN_old,
                              const field_sink& IN_sink, const std::atomic<int>* IN_stop,
                              scan_scratch* IN_scratch)
{
    const long long first = IN_from < 16 ? 16 : IN_from;
    const long long end = IN_to + 15 < IN_size ? IN_to + 15 : IN_size;
    if (IN_chunk == 0)
        IN_chunk = 1;
    if (end <= first - 16)
        return scan_result::done;
    // No more than this scan can fill: a tree of small files on many threads
    // would otherwise hold a whole chunk per thread for a few hundred bytes.
    // Grown in powers of two, so that files of mixed sizes seldom grow it.
    const long long span = end - first + 16;
    const std::size_t need =
        span < static_cast<long long>(IN_chunk) ? static_cast<std::size_t>(span) : IN_chunk;
    std::size_t size = 4096;
    while (size < need)
        size *= 2;
    unsigned char* room = scan_buffer(IN_scratch, size < IN_chunk ? size : IN_chunk);
    if (room == nullptr)
        return scan_result::read_failed;
    unsigned char* const read_at = room + k_lead;

    std::vector<std::size_t>& fields = IN_scratch->fields;
    long long base = first - 16;  // file offset of buf[0]
    std::size_t kept = 0;         // bytes carried over from the previous step
    long long next_field = first; // file offset of the first field not examined yet
    long long next_read = base;   // never beyond the end the range needs
    while (next_read < end) {
        if (IN_stop != nullptr && IN_stop->load(std::memory_order_relaxed) != 0)
            return scan_result::done;
        long long left = end - next_read;
        std::size_t want =
            left < static_cast<long long>(IN_chunk) ? static_cast<std::size_t>(left) : IN_chunk;
        unsigned char* const buf = read_at - kept; // starts at file offset base
        long long got = file_read_at(IN_file, read_at, want, next_read);
        if (got < 0)
            return scan_result::read_failed;
        next_read += got;
        std::size_t len = kept + static_cast<std::size_t>(got);

        fields.clear();
        find_fields(buf, len, static_cast<std::size_t>(next_field - base), IN_all, IN_old, &fields);
        if (!fields.empty() && IN_sink.take(IN_sink.state, buf, base, fields) != 0)
            return scan_result::stopped;
        if (static_cast<std::size_t>(got) < want)
            break; // the file shrank: only what was read is scanned

        // Every field up to len - 16 has been examined; keep the bytes that a
        // record not yet wholly read may still need.
        if (base + static_cast<long long>(len) - 15 > next_field)
            next_field = base + static_cast<long long>(len) - 15;
        std::size_t carry = len < k_carry ? len : k_carry;
        std::memmove(read_at - carry, buf + len - carry, carry);
        base += static_cast<long long>(len - carry);
        kept = carry;
    }
    return scan_result::done;
}

scan_result scan_records(const open_file& IN_file, long long IN_size, std::size_t IN_chunk, int IN_all,
                         const unsigned char* IN_old, const field_sink& IN_sink, scan_scratch* IN_scratch)
{
    return scan_record_range(IN_file, IN_size, 0, IN_size - 15, IN_chunk, IN_all, IN_old, IN_sink, nullptr,
                             IN_scratch);
}
