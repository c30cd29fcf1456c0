#include "survey.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dir_walk.h"
#include "platform.h"
#include "record_scan.h"
#include "report.h"

namespace {

// The length of the text of a field in plain order, up to its first zero byte.
std::size_t text_length(const char* IN_plain)
{
    std::size_t len = 0;
    while (len < k_field_size && IN_plain[len] != '\0')
        ++len;
    return len;
}

// Appends the IN_len bytes of IN_plain as text, character by character as
// name_char decodes them. Without IN_quoted, returns -1 at the first byte
// that begins no character shown as itself, else 0. With IN_quoted every byte
// is shown: a double quote and a backslash escaped, and as \xHH every byte of
// a character that does not show as itself and every byte that begins none,
// so that the bytes can be read back from the text.
int add_text(std::string* IN_out, const char* IN_plain, std::size_t IN_len, bool IN_quoted)
{
    static const char k_hex[] = "0123456789abcdef";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(IN_plain);
    for (std::size_t i = 0; i < IN_len;) {
        const unsigned char c = bytes[i];
        if (IN_quoted && (c == '"' || c == '\\')) {
            IN_out->push_back('\\');
            IN_out->push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        int n = name_char(bytes + i, IN_len - i, IN_out);
        if (n > 0) {
            i += static_cast<std::size_t>(n);
            continue;
        }
        if (!IN_quoted)
            return -1;
        for (const std::size_t end = i + (n < 0 ? static_cast<std::size_t>(-n) : 1); i < end; ++i) {
            IN_out->append("\\x");
            IN_out->push_back(k_hex[bytes[i] >> 4]);
            IN_out->push_back(k_hex[bytes[i] & 0xF]);
        }
    }
    return 0;
}

// A plain name is one that can be typed back as it shows: characters that
// show as themselves only, zero-filled, nothing at its edges that the eye
// cannot tell from the report's own blanks, and nothing of what the lines
// put between a name and what follows it (", " between names, " (" before a
// count, " : " in the summary), nor a quote that would make it look quoted:
// it would read as two names, or as a name and a count. Appends its text to
// IN_out when it is one.
bool add_plain(std::string* IN_out, const char* IN_plain)
{
    std::size_t len = text_length(IN_plain);
    if (len == 0 || IN_plain[0] == ' ' || IN_plain[len - 1] == ' ')
        return false;
    const std::string bytes(IN_plain, len);
    for (const char* separator : {", ", " (", " : ", "\""})
        if (bytes.find(separator) != std::string::npos)
            return false;
    for (std::size_t i = len; i < k_field_size; ++i)
        if (IN_plain[i] != '\0')
            return false;
    std::string text;
    if (add_text(&text, IN_plain, len, false) != 0)
        return false;
    IN_out->append(text);
    return true;
}

// One name of one file, and how many of its fields hold it.
struct name_count {
    unsigned char field[k_field_size]; // stored order
    std::uint64_t count;
};

// Past this many names in one file, looking them up one by one would cost more
// than an index.
constexpr std::size_t k_names_without_index = 16;

// The names of one file in the order first met. Local to the file's handling,
// which may run on several threads at once.
struct file_names {
    std::vector<name_count> names;
    std::unordered_map<std::string, std::size_t> index; // built once names grow past the limit
};

// Compares two fields as two words each: called for every field found, where
// a call into the library per comparison shows in the run time.
bool same_field(const unsigned char* IN_a, const unsigned char* IN_b)
{
    std::uint64_t a[2], b[2];
    std::memcpy(a, IN_a, k_field_size);
    std::memcpy(b, IN_b, k_field_size);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
}

void count_name(file_names* IN_file, const unsigned char* IN_field)
{
    std::vector<name_count>& names = IN_file->names;
    if (IN_file->index.empty()) {
        for (name_count& n : names)
            if (same_field(n.field, IN_field)) {
                ++n.count;
                return;
            }
        if (names.size() >= k_names_without_index)
            for (std::size_t i = 0; i < names.size(); ++i)
                IN_file->index.emplace(
                    std::string(reinterpret_cast<const char*>(names[i].field), k_field_size), i);
    }
    if (!IN_file->index.empty()) {
        auto found = IN_file->index.emplace(
            std::string(reinterpret_cast<const char*>(IN_field), k_field_size), names.size());
        if (!found.second) {
            ++names[found.first->second].count;
            return;
        }
    }
    name_count n;
    std::memcpy(n.field, IN_field, k_field_size);
    n.count = 1;
    if (names.empty())
        names.reserve(4); // most files hold a few names: one allocation for them
    names.push_back(n);
}

int take_fields(void* IN_state, const unsigned char* IN_buf, long long,
                const std::vector<std::size_t>& IN_fields)
{
    file_names* names = static_cast<file_names*>(IN_state);
    for (std::size_t field : IN_fields)
        count_name(names, IN_buf + field);
    return 0;
}

// Adds the message IN_message naming IN_path, then the error line.
void add_failure(const char* IN_message, const char* IN_path, const char* IN_kind, const char* IN_name,
                 std::string* IN_text)
{
    IN_text->append(IN_message);
    report_add_name(IN_text, IN_path);
    IN_text->append("\n");
    IN_text->append(IN_kind);
    IN_text->append(" : ");
    report_add_name(IN_text, IN_name);
    IN_text->append(" : Error \n");
}

struct name_total {
    std::uint64_t fields = 0;
    std::uint64_t files = 0;
};

// Names keyed in plain order, so that a map holds them sorted as they read.
using name_totals = std::map<std::array<unsigned char, k_field_size>, name_total>;

// The summary is made of sums: each thread adds to totals of its own, and
// they are added up once the walk is over.
struct survey_totals {
    // Tells one survey from the next, where an address could be reused.
    std::uint64_t run = next_run.fetch_add(1);
    std::mutex lock; // for `threads`
    std::vector<std::unique_ptr<name_totals>> threads;

    static std::atomic<std::uint64_t> next_run;
};

std::atomic<std::uint64_t> survey_totals::next_run{1};

name_totals* thread_totals(survey_totals* IN_totals)
{
    thread_local std::uint64_t run = 0;
    thread_local name_totals* mine = nullptr;
    if (run != IN_totals->run) {
        std::lock_guard<std::mutex> guard(IN_totals->lock);
        IN_totals->threads.push_back(std::make_unique<name_totals>());
        mine = IN_totals->threads.back().get();
        run = IN_totals->run;
    }
    return mine;
}

// The survey's handling of a candidate: read only, and nothing but its own
// result and its thread's totals touched.
void survey_candidate(void* IN_totals, const dir_listing& IN_dir, const char* IN_name, const char* IN_kind,
                      const char* IN_path, work_context* IN_ctx, candidate_result* IN_out)
{
    open_file handle;
    if (file_open_read(&IN_dir, IN_name, &handle) != 0) {
        add_failure("Impossible d'ouvrir le fichier ", IN_path, IN_kind, IN_name, &IN_out->text);
        return;
    }
    file_status status;
    file_names names;
    scan_scratch own;
    scan_scratch* scratch = IN_ctx != nullptr && IN_ctx->scratch != nullptr ? IN_ctx->scratch : &own;
    if (file_stat(handle, &status) != 0 ||
        scan_records(handle, status.size, IN_ctx != nullptr ? IN_ctx->chunk : k_scan_chunk, 1, nullptr,
                     field_sink{take_fields, &names}, scratch) != scan_result::done) {
        add_failure("Impossible de lire le fichier ", IN_path, IN_kind, IN_name, &IN_out->text);
        return;
    }
    handle.close(); // nothing was written: a failing close loses nothing
    IN_out->changed = 1;
    std::string& line = IN_out->text;
    line.append(IN_kind);
    line.append(" : ");
    report_add_name(&line, IN_name);
    if (names.names.empty()) {
        line.append(" ... \n");
        return;
    }
    for (std::size_t i = 0; i < names.names.size(); ++i) {
        line.append(i == 0 ? " : " : ", ");
        survey_add_name(&line, names.names[i].field);
        line.append(" (");
        line.append(std::to_string(names.names[i].count));
        line.append(")");
    }
    line.append("\n");
    // A file met again through a link or another hard-linked name is listed
    // each time, but its names are counted once: the walk decides, in report
    // order, which of its names comes first.
    if (IN_ctx != nullptr && IN_ctx->claim != nullptr && IN_ctx->claim(IN_ctx, status.id, status.links) == 1)
        return;
    if (IN_ctx != nullptr && IN_ctx->changed != nullptr)
        IN_ctx->changed(IN_ctx, status.id, status.links);
    name_totals& totals = *thread_totals(static_cast<survey_totals*>(IN_totals));
    for (const name_count& n : names.names) {
        std::array<unsigned char, k_field_size> plain;
        to_stored_order(reinterpret_cast<const char*>(n.field), reinterpret_cast<char*>(plain.data()));
        name_total& total = totals[plain];
        total.fields += n.count;
        total.files += 1;
    }
}

} // namespace

void survey_add_name(std::string* IN_out, const unsigned char* IN_stored)
{
    char plain[k_field_size];
    to_stored_order(reinterpret_cast<const char*>(IN_stored), plain);
    if (add_plain(IN_out, plain))
        return;
    // The zero fill is left out: what remains, and so the field, can be read
    // back from the quoted form.
    std::size_t end = k_field_size;
    while (end > 0 && plain[end - 1] == '\0')
        --end;
    IN_out->push_back('"');
    add_text(IN_out, plain, end, true);
    IN_out->push_back('"');
}

int survey_dir(const char* IN_dir)
{
    survey_totals totals;
    int read = walk_candidates(IN_dir, walk_mode{survey_candidate, &totals});
    name_totals all;
    for (const auto& mine : totals.threads)
        for (const auto& name : *mine) {
            name_total& total = all[name.first];
            total.fields += name.second.fields;
            total.files += name.second.files;
        }
    std::string summary = "\n\n Found " + std::to_string(all.size()) + " bank names\n";
    for (const auto& name : all) {
        char stored[k_field_size];
        to_stored_order(reinterpret_cast<const char*>(name.first.data()), stored);
        summary.push_back('\t');
        survey_add_name(&summary, reinterpret_cast<const unsigned char*>(stored));
        summary += " : " + std::to_string(name.second.fields) + " fields in " +
                   std::to_string(name.second.files) + " files\n";
    }
    summary += "\n Read " + std::to_string(read) + " files\n";
    report_write(summary);
    return read;
}
