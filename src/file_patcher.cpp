#include "file_patcher.h"

#include <string>

#include "report.h"

int mode_ALL = 0;
char scr_oldname[17];
char scr_newname[17];

// Writes the new name over the fields at IN_fields (offsets from IN_base), in
// order, as long as each lies wholly inside the file as it is now: a file cut
// short by another program since it was read must not be extended by them.
// Returns 0, or -1 when a field could not be written.
static int write_fields(const open_file& IN_file, const std::vector<std::size_t>& IN_fields,
                        long long IN_base, int* IN_ret)
{
    file_status now;
    if (file_stat(IN_file, &now) != 0)
        return -1;
    const unsigned char* new_field = reinterpret_cast<const unsigned char*>(scr_newname);
    for (std::size_t field : IN_fields) {
        long long at = IN_base + static_cast<long long>(field);
        if (at + static_cast<long long>(k_field_size) > now.size)
            return -1;
        if (file_write_at(IN_file, new_field, k_field_size, at) != 0)
            return -1;
        ++*IN_ret;
    }
    return 0;
}

// The rename's sink: the fields of each chunk are written once it is scanned.
struct patch_progress {
    const open_file* file;
    int* ret;
};

static int write_chunk(void* IN_state, const unsigned char*, long long IN_base,
                       const std::vector<std::size_t>& IN_fields)
{
    const patch_progress* progress = static_cast<const patch_progress*>(IN_state);
    return write_fields(*progress->file, IN_fields, IN_base, progress->ret);
}

// Adds the message IN_message naming IN_file to IN_messages, or prints it
// when IN_messages is null.
static int failure(const char* IN_message, const char* IN_file, std::string* IN_messages)
{
    std::string line;
    std::string* out = IN_messages != nullptr ? IN_messages : &line;
    out->append(IN_message);
    report_add_name(out, IN_file);
    out->push_back('\n');
    if (IN_messages == nullptr)
        report_write(line);
    return -1;
}

static int patch_open_file(open_file* IN_handle, const char* IN_file, identity_set* IN_handled,
                           std::string* IN_messages, std::size_t IN_chunk)
{
    file_status status;
    if (file_stat(*IN_handle, &status) != 0) {
        IN_handle->close();
        return failure("Impossible de lire le fichier ", IN_file, IN_messages);
    }
    // Reached again through another name: its fields were decided the first time.
    if (IN_handled != nullptr && identity_set_contains(*IN_handled, status.id) == 1)
        return 0;
    int ret = 0;
    patch_progress progress{IN_handle, &ret};
    scan_result result =
        scan_records(*IN_handle, status.size, IN_chunk, mode_ALL,
                     reinterpret_cast<const unsigned char*>(scr_oldname), field_sink{write_chunk, &progress});
    // Closing can be where a deferred write reports that it failed.
    int closed = IN_handle->close();
    if (result == scan_result::read_failed)
        return failure("Impossible de lire le fichier ", IN_file, IN_messages);
    if (result == scan_result::stopped || closed != 0)
        return failure("Impossible de modifier le fichier ", IN_file, IN_messages);
    if (ret > 0 && IN_handled != nullptr)
        identity_set_insert(IN_handled, status.id);
    return ret;
}

int patch_file(const char* IN_file, std::size_t IN_chunk)
{
    open_file handle;
    if (file_open_rw(nullptr, IN_file, &handle) != 0)
        return failure("Impossible d'ouvrir le fichier ", IN_file, nullptr);
    return patch_open_file(&handle, IN_file, nullptr, nullptr, IN_chunk);
}

int patch_file_in(const dir_listing& IN_parent, const char* IN_name, const char* IN_file,
                  identity_set* IN_handled, std::string* IN_messages, std::size_t IN_chunk)
{
    open_file handle;
    if (file_open_rw(&IN_parent, IN_name, &handle) != 0)
        return failure("Impossible d'ouvrir le fichier ", IN_file, IN_messages);
    return patch_open_file(&handle, IN_file, IN_handled, IN_messages, IN_chunk);
}
