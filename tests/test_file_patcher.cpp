/*
 * Checks that a bank name is rewritten only where a complete volume field stands right before it.
 * A record here is 32 bytes: a 16-byte volume field, then a 16-byte name with the bytes of each
 * pair exchanged. The names to find and to write are shared state, so set_names has to run before
 * patch_bytes, which writes a file, patches it and hands back the count and the new content.
 * find_fields and to_stored_order are also called directly on buffers.
 */
#include "file_patcher.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Stored-order fields, written out by hand.

void set_names(const std::string& IN_old_stored, const std::string& IN_new_stored, int IN_all)
{
    // Both strings must already be in stored order and hold at least 16 bytes, since 16 are copied
    // whatever their length, zero bytes included.
    std::memcpy(scr_oldname, IN_old_stored.data(), 16);
    std::memcpy(scr_newname, IN_new_stored.data(), 16);
    scr_oldname[16] = scr_newname[16] = '\0';
    mode_ALL = IN_all;
}

struct patch_case {
    const char* name;
    std::string old_name; // stored order
    // Non-zero makes a name after a volume field match whatever old_name is.
    int all;
    std::string before;
    int expected;
    std::string after;
};

// Patches IN_bytes as a file with chunks of IN_chunk bytes; returns the result
// and leaves the file's new content in IN_after.
int patch_bytes(const std::string& IN_bytes, std::size_t IN_chunk, std::string* IN_after)
{
    temp_tree tree;
    tree.write("f.afp", IN_bytes);
    int result = patch_file(tree.full("f.afp").c_str(), IN_chunk);
    *IN_after = tree.read("f.afp");
    return result;
}

} // namespace

TEST(StoredOrder, ExchangesTheBytesOfEachPair)
{
    // For PIANO the pairs PI, AN and O-zero become IP, NA and zero-O, so the last letter of an
    // odd-length name lands one place further on, behind a zero byte.
    struct {
        const char* name;
        std::string plain;
        std::string stored;
    } cases[] = {
        {"five_characters", field("PIANO", 5), field("IPNA\0O", 6)},
        {"fifth_byte_moves_to_position_five", field("ABCDE", 5), field("BADC\0E", 6)},
        {"sixteen_characters", "ABCDEFGHIJKLMNOP", "BADCFEHGJILKNMPO"},
        {"empty", field("", 0), field("", 0)},
        {"bytes_above_127_unchanged", field("\xE9\x01\xFF", 3), field("\x01\xE9\0\xFF", 4)},
    };
    for (const auto& c : cases) {
        char stored[17] = {};
        to_stored_order(c.plain.data(), stored);
        EXPECT_EQ(std::string(stored, 16), c.stored) << c.name;
    }
}

TEST(PatchFile, RewritesExactlyTheMatchingFields)
{
    // Seven is no multiple of 16, so the second record of two_records starts at offset 39 and
    // would be missed by a search moving in field-sized steps.
    const std::string x7(7, 'x');
    const std::string bass = field("ABSS", 4);
    const std::string piano_blanks = std::string("IPNA O", 6) + std::string(10, ' ');
    // In all_field_holding_volume the field at 16 plays two parts: it is the name after the volume
    // field at 0, and the volume field before the name at 32. Both names count, so matches must be
    // judged on the bytes as they were before any rewriting.
    const patch_case cases[] = {
        {"empty_file", k_piano, 0, "", 0, ""},
        {"thirty_one_bytes", k_piano, 0, std::string(31, '\0'), 0, std::string(31, '\0')},
        {"record_cut_short_by_one", k_piano, 0, record(k_piano).substr(0, 31), 0,
         record(k_piano).substr(0, 31)},
        {"record_fills_the_file", k_piano, 0, record(k_piano), 1, record(k_grand)},
        {"record_then_one_byte", k_piano, 0, record(k_piano) + "z", 1, record(k_grand) + "z"},
        {"record_between_junk", k_piano, 0, x7 + record(k_piano) + x7, 1, x7 + record(k_grand) + x7},
        {"two_records", k_piano, 0, record(k_piano) + x7 + record(k_piano) + x7, 2,
         record(k_grand) + x7 + record(k_grand) + x7},
        {"other_name_kept", k_piano, 0, record(k_piano) + record(bass), 1, record(k_grand) + record(bass)},
        {"name_followed_by_blanks", k_piano, 0, record(piano_blanks), 0, record(piano_blanks)},
        {"name_in_plain_order", k_piano, 0, record(field("PIANO", 5)), 0, record(field("PIANO", 5))},
        {"name_in_lower_case", k_piano, 0, record(field("ipna\0o", 6)), 0, record(field("ipna\0o", 6))},
        {"name_without_volume_before", k_piano, 0, std::string(16, 'v') + k_piano + "z", 0,
         std::string(16, 'v') + k_piano + "z"},
        {"new_name_equal_to_old_still_counted", k_grand, 0, record(k_grand) + "z", 1, record(k_grand) + "z"},
        {"all_three_names", k_piano, 1, record(k_piano) + record(bass) + "q" + record(field("", 0)), 3,
         record(k_grand) + record(k_grand) + "q" + record(k_grand)},
        {"all_field_holding_volume", k_piano, 1, k_volume + k_volume + std::string(16, 'n') + "z", 2,
         k_volume + k_grand + k_grand + "z"},
        {"all_field_holding_volume_at_end", k_piano, 1, k_volume + k_volume + std::string(16, 'n'), 2,
         k_volume + k_grand + k_grand},
    };
    for (const patch_case& c : cases) {
        set_names(c.old_name, k_grand, c.all);
        std::string after;
        EXPECT_EQ(patch_bytes(c.before, k_patch_chunk, &after), c.expected) << c.name;
        EXPECT_EQ(after, c.after) << c.name;
    }
}

TEST(PatchFile, AVolumeFieldWrongInAnyByteIsNoMatch)
{
    // Mode all takes the name out of the question, so a result of 0 can only come from the altered
    // volume byte.
    set_names(k_piano, k_grand, 1);
    for (std::size_t i = 0; i < 16; ++i) {
        std::string volume = k_volume;
        volume[i] = static_cast<char>(volume[i] ^ 0x20);
        std::string bytes = volume + k_piano + "z";
        std::string after;
        EXPECT_EQ(patch_bytes(bytes, k_patch_chunk, &after), 0) << "byte " << i;
        EXPECT_EQ(after, bytes) << "byte " << i;
    }
}

TEST(PatchFile, RecordsAcrossChunkBoundariesAreFoundOnce)
{
    // The sizes crowd around the field length 16 and the record length 32. With chunk 16 and 8
    // bytes in front, the volume field covers 8 to 23 and the name 24 to 39, so the record touches
    // three chunks.
    const std::size_t chunks[] = {1, 2, 3, 15, 16, 17, 31, 32, 33, 48, 64};
    for (std::size_t chunk : chunks) {
        for (std::size_t at = 0; at <= 96; ++at) {
            for (std::size_t tail : {std::size_t{0}, std::size_t{1}, std::size_t{40}}) {
                std::string pad(at, 'x'), rest(tail, 'y');
                set_names(k_piano, k_grand, 0);
                std::string after;
                EXPECT_EQ(patch_bytes(pad + record(k_piano) + rest, chunk, &after), 1)
                    << "chunk " << chunk << " at " << at << " tail " << tail;
                EXPECT_EQ(after, pad + record(k_grand) + rest)
                    << "chunk " << chunk << " at " << at << " tail " << tail;

                // The same with the bank name field itself holding a volume field.
                set_names(k_piano, k_grand, 1);
                // The names at at+16 and at+32 both match; rewriting the first must not hide the
                // volume field the second depends on, even when a chunk ends between them.
                std::string before = pad + k_volume + k_volume + k_piano + rest;
                EXPECT_EQ(patch_bytes(before, chunk, &after), 2) << "all: chunk " << chunk << " at " << at;
                EXPECT_EQ(after, pad + k_volume + k_grand + k_grand + rest)
                    << "all: chunk " << chunk << " at " << at;
            }
        }
    }
}

TEST(PatchFile, OpenFailureIsReportedWithTheFullPath)
{
    temp_tree tree;
    tree.mkdir("dir.afp");
    set_names(k_piano, k_grand, 0);
    // A directory with a bank file's ending must fail like a missing file, with -1 rather than the
    // 0 of a file without matches.
    for (const char* name : {"missing.afp", "dir.afp"}) {
        std::string path = tree.full(name);
        testing::internal::CaptureStdout();
        int result = patch_file(path.c_str());
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Impossible d'ouvrir le fichier " + path + "\n");
        EXPECT_EQ(result, -1) << name;
    }
}

TEST(FindFields, ReportsOffsetsFromTheFirstPositionAsked)
{
    const std::string bytes = record(k_piano) + record(k_piano) + "z";
    std::vector<std::size_t> found;
    find_fields(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, 0,
                reinterpret_cast<const unsigned char*>(k_piano.data()), &found);
    EXPECT_EQ(found, (std::vector<std::size_t>{16, 48}));
    found.clear();
    // Starting at 17, one past the first name, leaves only the second, whose offset still counts
    // from the start of the buffer: 48, not 31.
    find_fields(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 17, 0,
                reinterpret_cast<const unsigned char*>(k_piano.data()), &found);
    EXPECT_EQ(found, (std::vector<std::size_t>{48}));
}
