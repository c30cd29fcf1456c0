// Makes the synthetic demo tree and shows the bank name fields in it.
//   vlq_demo_tree make DIR   writes a small tree of program and multisample files
//   vlq_demo_tree show DIR   lists every bank name field found in that tree
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The literal is split so that the 3 is not read as part of the octal escape before it. The
// explicit length keeps the zero bytes, at which the constructor would otherwise stop.
const std::string k_volume("oVulem\0"
                           "3\0\0\0\0\0\0\0\0",
                           16);

// The bank name field for IN_name: zero-filled to 16 bytes, pairs exchanged.
std::string name_field(const std::string& IN_name)
{
    std::string plain = IN_name.substr(0, 16);
    plain.resize(16, '\0');
    std::string stored(16, '\0');
    for (std::size_t i = 0; i < 16; i += 2) {
        stored[i] = plain[i + 1];
        stored[i + 1] = plain[i];
    }
    return stored;
}

// Reverses name_field and cuts at the first zero byte. With no zero byte, find gives npos and all
// 16 characters are returned. IN_field must hold at least 16 bytes.
std::string unstored(const std::string& IN_field)
{
    std::string plain(16, '\0');
    for (std::size_t i = 0; i < 16; i += 2) {
        plain[i] = IN_field[i + 1];
        plain[i + 1] = IN_field[i];
    }
    return plain.substr(0, plain.find('\0'));
}

std::string filler(std::size_t IN_len, unsigned IN_seed)
{
    std::string bytes(IN_len, '\0');
    for (std::size_t i = 0; i < IN_len; ++i) {
        IN_seed = IN_seed * 1103515245u + 12345u;
        // The mask limits filler to 0 to 63, below the first byte of k_volume ('o', 111), so no
        // match in show can start inside filler.
        bytes[i] = static_cast<char>((IN_seed >> 16) & 0x3F);
    }
    return bytes;
}

bool write_file(const fs::path& IN_path, const std::string& IN_bytes)
{
    std::error_code ec;
    fs::create_directories(IN_path.parent_path(), ec);
    // An error from create_directories is not looked at: without the directory this open fails,
    // and the stream's state reports it.
    std::ofstream out(IN_path, std::ios::binary);
    out.write(IN_bytes.data(), static_cast<std::streamsize>(IN_bytes.size()));
    return static_cast<bool>(out);
}

// Deletes whatever IN_dir holds before writing, so it must not name a directory worth keeping. The
// chain of && stops at the first file that fails.
int make(const fs::path& IN_dir)
{
    std::error_code ec;
    fs::remove_all(IN_dir, ec);
    const std::string rec_piano = k_volume + name_field("PIANO");
    // The records start at 100 and 100 + 32 + 37 = 169, so show reports their name fields at 116
    // and 185.
    bool ok = write_file(IN_dir / "Bank1" / "Lead.afp",
                         filler(100, 1) + rec_piano + filler(37, 2) + rec_piano + filler(64, 3)) &&
              write_file(IN_dir / "Bank1" / "Strings.afi", filler(48, 4) + rec_piano + filler(20, 5)) &&
              write_file(IN_dir / "Bank1" / "Deep" / "Choir.afi", rec_piano + filler(16, 6)) &&
              // A name that only looks like PIANO: a blank follows it.
              write_file(IN_dir / "Bank2" / "Organ.afp", filler(80, 7) + k_volume + name_field("ORGAN") +
                                                             filler(30, 8) + k_volume + name_field("PIANO ") +
                                                             filler(12, 9)) &&
              write_file(IN_dir / "notes.txt", "not a program file\n");
    if (!ok) {
        std::printf("cannot write the demo tree in %s\n", IN_dir.string().c_str());
        return 1;
    }
    return 0;
}

// Searches every regular file it reaches, whatever its extension, and loads each one whole. A
// listing error ends the collection, and the files gathered so far are still shown.
int show(const fs::path& IN_dir)
{
    std::error_code ec;
    fs::recursive_directory_iterator it(IN_dir, ec), end;
    std::vector<fs::path> files;
    for (; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec))
            files.push_back(it->path());
    // Directory iteration has no specified order; sorting makes the output repeatable.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Tries every byte offset, as records follow filler of any length. The bound guarantees a
        // full name field after the match, and a file under 32 bytes is passed over.
        for (std::size_t at = 0; at + 32 <= bytes.size(); ++at)
            if (bytes.compare(at, 16, k_volume) == 0)
                std::printf("  %-28s offset %5zu : %s\n", fs::relative(file, IN_dir, ec).string().c_str(),
                            at + 16, unstored(bytes.substr(at + 16, 16)).c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "make") == 0)
        return make(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "show") == 0)
        return show(argv[2]);
    std::printf("usage: vlq_demo_tree make|show DIR\n");
    return 2;
}
