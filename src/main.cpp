// vlq: renames a bank in the program (.afp) and multisample (.afi) files of the
// current directory tree, in place.
#include <cstdio>
#include <cstring>
#include <string>

#include "dir_walk.h"
#include "file_patcher.h"
#include "report.h"
#include "survey.h"

#ifndef VLQ_VERSION
#error "VLQ_VERSION must be defined by the build"
#endif

// The names as given, cut to 16 bytes and filled up with zero bytes.
static char oldname[17];
static char newname[17];

// Copies the first 16 bytes of IN_arg into IN_field, zero-filled after its end.
static void fill_field(const char* IN_arg, char* IN_field)
{
    std::size_t len = std::strlen(IN_arg);
    for (std::size_t i = 0; i < k_field_size; ++i)
        IN_field[i] = i < len ? IN_arg[i] : '\0';
    IN_field[k_field_size] = '\0';
}

int showusage()
{
    std::puts("Replace, in program (.afp) and multisample (.afi) files, Old bank name by new bank name\n");
    std::puts("Usage : vlq.exe [Old bank name] [New bank name] [-Option]");
    std::puts("\n Options : \n    replace [Old bank name] by -ALL to patch all files");
    std::puts("    set -R as [-Option] to skip subdirectory search");
    std::puts("    give -LIST alone to list the bank names of all files, patching nothing");
    return 0;
}

static const char k_banner[] = "vlq " VLQ_VERSION " - bank name replacer for program and multisample files";

int main(int argc, char** argv)
{
    int show_usage = 1;
    report_start();
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts(k_banner);
        return 0;
    }
    std::printf("%s\n\n", k_banner);

    // One argument only: "-LIST NEW" stays a rename of a bank named -LIST.
    if (argc == 2 && std::strcmp(argv[1], "-LIST") == 0) {
        show_usage = 0;
        std::puts("\tListing bank names, no file is changed\n");
        survey_dir(".");
    }

    if (argc == 3 || argc == 4) {
        show_usage = 0;
        fill_field(argv[1], oldname);
        fill_field(argv[2], newname);
        mode_ALL = std::strcmp(argv[1], "-ALL") == 0 ? 1 : 0;
        mode_R = 1;
        if (argc == 4 && std::strcmp(argv[3], "-R") == 0)
            mode_R = 0;
        std::string echo("\tOld bank name : ");
        report_add_name(&echo, oldname);
        echo += "\n\tNew bank name : ";
        report_add_name(&echo, newname);
        echo += "\n\n";
        report_write(echo);
        to_stored_order(oldname, scr_oldname);
        to_stored_order(newname, scr_newname);

        int nb_file_patched = process_dir(".");
        std::printf("\n\n Patched %i files\n", nb_file_patched);
    }
    if (show_usage == 1)
        showusage();
    return 0;
}
