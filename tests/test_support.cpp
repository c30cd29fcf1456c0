#include "test_support.h"

std::string field(const char* IN_stored, std::size_t IN_len)
{
    std::string f(IN_stored, IN_len);
    f.resize(16, '\0');
    return f;
}

std::string record(const std::string& IN_name)
{
    return k_volume + IN_name;
}

std::string temp_tree::full(const std::string& IN_rel) const
{
    std::string out = root_;
    out += k_sep;
    for (char c : IN_rel)
        out += c == '/' ? k_sep : c;
    return out;
}

std::string dir_line(const std::string& IN_path)
{
    return "\nDirectory : " + IN_path + " \n";
}

std::string total(int IN_files)
{
    return "\n\n Patched " + std::to_string(IN_files) + " files\n";
}

std::string run_header(const std::string& IN_old, const std::string& IN_new)
{
    return "vlq 1.0.0 - bank name replacer for program and multisample files\n\n"
           "\tOld bank name : " +
           IN_old + "\n\tNew bank name : " + IN_new + "\n\n";
}

run_result run_vlq(const temp_tree& IN_tree, const std::vector<std::string>& IN_args,
                   const std::string& IN_rel, bool IN_unprivileged, const std::vector<std::string>& IN_env)
{
    run_options options;
    options.rel = IN_rel;
    options.unprivileged = IN_unprivileged;
    options.env = IN_env;
    return run_vlq(IN_tree, IN_args, options);
}
