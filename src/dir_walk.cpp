#include "dir_walk.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "file_patcher.h"
#include "platform.h"

int mode_R = 1;

namespace {

// The directories on the current path, outermost first: a link back to one of
// them would make the walk endless.
using ancestry = std::vector<file_identity>;

bool on_path(const ancestry& IN_path, const file_identity& IN_id)
{
    for (const file_identity& id : IN_path)
        if (id == IN_id)
            return true;
    return false;
}

bool ends_in_separator(const std::string& IN_path)
{
    return !IN_path.empty() && (IN_path.back() == '/' || IN_path.back() == '\\');
}

// Returns the kind label of a candidate name, or null for any other name.
const char* kind_label(const char* IN_name)
{
    std::size_t len = std::strlen(IN_name);
    if (len <= 4)
        return nullptr;
    const char* extension = IN_name + len - 3;
    if (std::memcmp(extension, "afp", 3) == 0)
        return "Program";
    if (std::memcmp(extension, "afi", 3) == 0)
        return "Multisample";
    return nullptr;
}

int walk(const dir_listing* IN_parent, const char* IN_name, const std::string& IN_dir,
         const std::string& IN_absolute, ancestry* IN_path);

// Prints "KIND : NAME" and IN_tail in one write to the stream: a line is printed
// for every candidate, and on large trees formatting them shows in the run time.
void put_file_line(const char* IN_kind, const char* IN_name, const char* IN_tail, std::string* IN_line)
{
    IN_line->assign(IN_kind);
    IN_line->append(" : ");
    IN_line->append(IN_name);
    IN_line->append(IN_tail);
    std::fwrite(IN_line->data(), 1, IN_line->size(), stdout);
}

// Walks the entries of the open listing IN_listing of the directory whose
// absolute form is IN_absolute. Returns the number of files changed.
int walk_entries(dir_listing* IN_listing, const std::string& IN_absolute, ancestry* IN_path)
{
    int Out_Return = 0;
    std::string Subdir = IN_absolute;
    if (!ends_in_separator(Subdir))
        Subdir += std::filesystem::path::preferred_separator;
    const std::size_t base_len = Subdir.size();
    std::string line;

    entry_type type = entry_type::unknown;
    while (const char* filename = dir_next(IN_listing, &type)) {
        if (std::strcmp(filename, ".") == 0 || std::strcmp(filename, "..") == 0)
            continue;
        Subdir.resize(base_len);
        Subdir += filename;

        if (mode_R == 1 && type != entry_type::not_directory) {
            file_identity id;
            if (dir_probe(IN_listing, filename, &id) == 1) {
                if (on_path(*IN_path, id))
                    continue;
                IN_path->push_back(id);
                Out_Return += walk(IN_listing, filename, Subdir, Subdir, IN_path);
                IN_path->pop_back();
                continue;
            }
        }

        const char* filetype = kind_label(filename);
        if (filetype == nullptr)
            continue;
        int nbpatch = patch_file_in(*IN_listing, filename, Subdir.c_str());
        if (nbpatch < 0) {
            put_file_line(filetype, filename, " : Error \n", &line);
        } else if (nbpatch == 0) {
            put_file_line(filetype, filename, " ... \n", &line);
        } else {
            ++Out_Return;
            std::printf("%s : %s : %i patchs\n", filetype, filename, nbpatch);
        }
    }
    return Out_Return;
}

// Walks the directory IN_name inside IN_parent, already known to be one; IN_dir
// is the path printed in its header line.
int walk(const dir_listing* IN_parent, const char* IN_name, const std::string& IN_dir,
         const std::string& IN_absolute, ancestry* IN_path)
{
    dir_listing repertoire;
    dir_open(IN_parent, IN_name, &repertoire);
    std::printf("\nDirectory : %s \n", IN_dir.c_str());
    return walk_entries(&repertoire, IN_absolute, IN_path);
}

} // namespace

int process_dir(const char* IN_dir)
{
    file_identity id;
    if (dir_probe(nullptr, IN_dir, &id) != 1)
        return -1;
    // The base of every child path: "." and ".." resolved, links kept.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(IN_dir, ec);
    std::string base = ec ? std::string(IN_dir) : absolute.lexically_normal().u8string();
    ancestry path{id};
    return walk(nullptr, IN_dir, IN_dir, base, &path);
}
