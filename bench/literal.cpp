// The rename exactly as first designed, kept to show what the tool's design
// gains: every entry tried as a directory, each file read whole into a fresh
// buffer, a comparison at every byte position, and a reopen, seek, write and
// close for every field rewritten.
//   vlq_literal OLD NEW [-R]     run in the data directory, like vlq
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Replaces a 16-byte name wherever it follows a fixed 16-byte marker in afp and afi files. main
// turns the arguments into the stored form of both names and the two mode flags, all kept in
// globals, and must do so before the walk starts. process_dir then walks the tree from the current
// directory and hands each matching file to patch_file, whose count of fields decides what is
// printed and whether the file adds to the total.
char oldname[17], newname[17], scr_oldname[17], scr_newname[17];
int mode_ALL, mode_R;
// Swaps the two bytes of each pair: byte i of a name is stored at Scrambe[i], so PIANO becomes I P
// N A 0 O, with 0 a zero byte. main uses the first 16 entries.
const int Scrambe[18] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 17, 16};
const unsigned char data_Volume3[16] = {0x6F, 0x56, 0x75, 0x6C, 0x65, 0x6D, 0x00, 0x33,
                                        0,    0,    0,    0,    0,    0,    0,    0};

int patch_file(const char* IN_file)
{
    int fichier = open(IN_file, O_RDWR);
    if (fichier < 0) {
        std::printf("Impossible d'ouvrir le fichier %s\n", IN_file);
        return -1;
    }
    struct stat statbuf;
    fstat(fichier, &statbuf);
    long taille = static_cast<long>(statbuf.st_size);
    unsigned char* chaine = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(taille) + 1));
    long got = 0;
    while (got < taille) {
        ssize_t n = read(fichier, chaine + got, static_cast<std::size_t>(taille - got));
        if (n <= 0)
            break;
        got += n;
    }
    close(fichier);
    int ret = 0;
    // Starting at 16 keeps the marker at zz - 16 inside the buffer, and the highest byte compared
    // is at taille - 2. Files under 33 bytes are not searched.
    for (long zz = 16; zz < taille - 16; ++zz) {
        int trouv = 1;
        for (long tt = 0; tt < 16; ++tt) {
            // With -ALL the name is not compared, and the marker alone decides.
            if ((mode_ALL == 0 && chaine[zz + tt] != static_cast<unsigned char>(scr_oldname[tt])) ||
                chaine[zz - 16 + tt] != data_Volume3[tt]) {
                trouv = 0;
                break;
            }
        }
        if (trouv == 1) {
            ++ret;
            fichier = open(IN_file, O_RDWR);
            lseek(fichier, zz, SEEK_SET);
            // The new name fills the same 16 bytes, so nothing after it moves and later offsets
            // found in chaine stay right.
            if (write(fichier, scr_newname, 16) != 16)
                std::printf("short write\n");
            close(fichier);
        }
    }
    std::free(chaine);
    return ret;
}

int process_dir(const char* IN_dir)
{
    DIR* repertoire = opendir(IN_dir);
    if (repertoire == nullptr) {
        struct stat st;
        // -1 tells the caller that this is no directory, so it tries the entry as a file. A
        // directory that exists but cannot be opened gives 0 instead and counts as handled.
        if (stat(IN_dir, &st) != 0 || !S_ISDIR(st.st_mode))
            return -1;
    }
    char resolved[4096];
    std::string base = realpath(IN_dir, resolved) != nullptr ? resolved : IN_dir;
    std::printf("\nDirectory : %s \n", IN_dir);
    int Out_Return = 0;
    while (repertoire != nullptr) {
        const dirent* lect_repertoire = readdir(repertoire);
        if (lect_repertoire == nullptr)
            break;
        std::string filename = lect_repertoire->d_name;
        if (filename == "." || filename == "..")
            continue;
        std::string Subdir = base + (base.back() == '/' ? "" : "/") + filename;
        int nbpatch_retour = mode_R == 1 ? process_dir(Subdir.c_str()) : -1;
        if (nbpatch_retour >= 0) {
            Out_Return += nbpatch_retour;
            continue;
        }
        // A name needs five characters: .afp is passed over and a.afp is taken. The dot itself is
        // not checked, so xxafp is taken too.
        if (filename.size() <= 4)
            continue;
        std::string extension = filename.substr(filename.size() - 3);
        const char* filetype;
        if (extension == "afp")
            filetype = "Program";
        else if (extension == "afi")
            filetype = "Multisample";
        else
            continue;
        int nbpatch = patch_file(Subdir.c_str());
        if (nbpatch < 0) {
            std::printf("%s : %s : Error \n", filetype, filename.c_str());
        } else if (nbpatch == 0) {
            std::printf("%s : %s ... \n", filetype, filename.c_str());
        } else {
            // Counts files, not fields: a file with 3 patches adds 1.
            ++Out_Return;
            std::printf("%s : %s : %i patchs\n", filetype, filename.c_str(), nbpatch);
        }
    }
    if (repertoire != nullptr)
        closedir(repertoire);
    return Out_Return;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::printf("usage: vlq_literal OLD NEW [-R]\n");
        return 2;
    }
    for (std::size_t i = 0; i < 16; ++i) {
        // Shorter names are padded with zero bytes and longer ones cut to 16, so a rewrite leaves
        // no tail of the old name.
        oldname[i] = i < std::strlen(argv[1]) ? argv[1][i] : '\0';
        newname[i] = i < std::strlen(argv[2]) ? argv[2][i] : '\0';
    }
    mode_ALL = std::strcmp(argv[1], "-ALL") == 0 ? 1 : 0;
    // -R turns the descent into subdirectories off; without it mode_R is 1.
    mode_R = argc == 4 && std::strcmp(argv[3], "-R") == 0 ? 0 : 1;
    for (int i = 0; i < 16; ++i) {
        scr_oldname[Scrambe[i]] = oldname[i];
        scr_newname[Scrambe[i]] = newname[i];
    }
    std::printf("\n\n Patched %i files\n", process_dir("."));
    return 0;
}
