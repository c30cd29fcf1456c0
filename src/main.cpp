// vlq: renames a bank in the program (.afp) and multisample (.afi) files of the
// current directory tree, in place.
#include <cstring>
#include <string>
#include <vector>

#include "dir_walk.h"
#include "rename.h"
#include "file_patcher.h"
#include "platform.h"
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

// Fills IN_field from the bank name IN_name as it is stored. Returns 0, or -1
// after a message naming it when it cannot be stored: a character of it would
// be written as another, so nothing may be done.
static int take_name(const std::string& IN_name, char* IN_field)
{
    std::string bytes;
    if (name_to_field(IN_name.c_str(), &bytes) != 0) {
        std::string line("Impossible de convertir le nom ");
        report_add_name(&line, IN_name.c_str());
        line += " dans la page de codes ANSI\n";
        report_write(line);
        return -1;
    }
    fill_field(bytes.c_str(), IN_field);
    return 0;
}

// Appends the name held in the field IN_field, as the report shows it.
static void add_held_name(std::string* IN_line, const char* IN_field)
{
    std::string name;
    field_to_name(IN_field, &name);
    report_add_name(IN_line, name.c_str());
}

int showusage()
{
    report_write(
        "Replace, in program (.afp) and multisample (.afi) files, Old bank name by new bank name\n\n");
    report_write("Usage : vlq.exe [Old bank name] [New bank name] [-Option]\n");
    report_write("\n Options : \n    replace [Old bank name] by -ALL to patch all files\n");
    report_write("    set -R as [-Option] to skip subdirectory search\n");
    report_write("    give -LIST alone to list the bank names of all files, patching nothing\n");
    return 0;
}

static const char k_banner[] = "vlq " VLQ_VERSION " - bank name replacer for program and multisample files";

// Runs the command IN_args gives, the program's name first.
static void run_command(const std::vector<std::string>& IN_args)
{
    int show_usage = 1;
    if (IN_args.size() == 2 && IN_args[1] == "--version") {
        report_write(std::string(k_banner) + "\n");
        return;
    }
    report_write(std::string(k_banner) + "\n\n");

    // One argument only: "-LIST NEW" stays a rename of a bank named -LIST.
    if (IN_args.size() == 2 && IN_args[1] == "-LIST") {
        show_usage = 0;
        report_write("\tListing bank names, no file is changed\n\n");
        survey_dir(".");
    }

    // A third argument other than -R is no switch this tool has: taken for
    // none, -r or --dry-run would walk and change the whole tree.
    if (IN_args.size() == 3 || (IN_args.size() == 4 && IN_args[3] == "-R")) {
        show_usage = 0;
        // Both names are looked at, so that each one refused is named.
        int refused = take_name(IN_args[1], oldname);
        refused |= take_name(IN_args[2], newname);
        if (refused == 0) {
            mode_ALL = IN_args[1] == "-ALL" ? 1 : 0;
            mode_R = IN_args.size() == 4 ? 0 : 1;
            std::string echo("\tOld bank name : ");
            add_held_name(&echo, oldname);
            echo += "\n\tNew bank name : ";
            add_held_name(&echo, newname);
            echo += "\n\n";
            report_write(echo);
            to_stored_order(oldname, scr_oldname);
            to_stored_order(newname, scr_newname);

            int nb_file_patched = process_dir(".");
            report_write("\n\n Patched " + std::to_string(nb_file_patched) + " files\n");
        }
    }
    if (show_usage == 1)
        showusage();
}

int main(int argc, char** argv)
{
    memory_setup();
    report_start();
    std::vector<std::string> args;
    command_arguments(argc, argv, &args);
    run_command(args);
    keep_own_console_open();
    return 0;
}
