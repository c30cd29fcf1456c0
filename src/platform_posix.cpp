// POSIX directory listings and file access. Entries are opened relative to the
// descriptor of their directory, so paths of any length work and the kernel
// resolves only one component per call.
#include "platform.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct dir_listing_state {
    int fd = -1;           // the directory itself, kept even when unreadable
    DIR* stream = nullptr; // owns fd once set
};

dir_listing::~dir_listing()
{
    if (state == nullptr)
        return;
    if (state->stream != nullptr)
        closedir(state->stream);
    else if (state->fd >= 0)
        ::close(state->fd);
    delete state;
}

static int base_fd(const dir_listing* IN_parent)
{
    if (IN_parent == nullptr || IN_parent->state == nullptr)
        return AT_FDCWD;
    return IN_parent->state->fd;
}

int dir_probe(const dir_listing* IN_parent, const char* IN_name, file_identity* IN_id)
{
    struct stat st;
    if (fstatat(base_fd(IN_parent), IN_name, &st, 0) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    IN_id->dev = static_cast<std::uint64_t>(st.st_dev);
    IN_id->ino = static_cast<std::uint64_t>(st.st_ino);
    return 1;
}

void dir_open(const dir_listing* IN_parent, const char* IN_name, dir_listing* IN_out)
{
    IN_out->state = new dir_listing_state;
    int fd = openat(base_fd(IN_parent), IN_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    IN_out->state->fd = fd;
    IN_out->state->stream = fdopendir(fd);
}

const char* dir_next(dir_listing* IN_listing, entry_type* IN_type)
{
    DIR* stream = IN_listing->state != nullptr ? IN_listing->state->stream : nullptr;
    if (stream == nullptr)
        return nullptr;
    const struct dirent* entry = readdir(stream);
    if (entry == nullptr)
        return nullptr;
    switch (entry->d_type) {
    case DT_DIR:
        *IN_type = entry_type::directory;
        break;
    case DT_LNK:
    case DT_UNKNOWN:
        *IN_type = entry_type::unknown;
        break;
    default:
        *IN_type = entry_type::not_directory;
        break;
    }
    return entry->d_name;
}

int open_file::close()
{
    if (!open)
        return 0;
    open = false;
    // A close interrupted on Linux has still released the descriptor; retrying
    // could close one that another open has reused meanwhile.
    return ::close(fd) == 0 || errno == EINTR ? 0 : -1;
}

int file_open_rw(const dir_listing* IN_parent, const char* IN_name, open_file* IN_out)
{
    // O_NONBLOCK: opening a pipe or a line device named like a candidate must
    // not wait for a peer; it has no effect on regular files.
    int fd;
    do
        fd = openat(base_fd(IN_parent), IN_name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    IN_out->fd = fd;
    IN_out->open = true;
    return 0;
}

long long file_size(const open_file& IN_file)
{
    struct stat st;
    if (fstat(IN_file.fd, &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

long long file_read_at(const open_file& IN_file, unsigned char* IN_buf, std::size_t IN_len,
                       long long IN_offset)
{
    std::size_t done = 0;
    while (done < IN_len) {
        ssize_t n = pread(IN_file.fd, IN_buf + done, IN_len - done,
                          static_cast<off_t>(IN_offset + static_cast<long long>(done)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

int file_write_at(const open_file& IN_file, const unsigned char* IN_buf, std::size_t IN_len,
                  long long IN_offset)
{
    std::size_t done = 0;
    while (done < IN_len) {
        ssize_t n = pwrite(IN_file.fd, IN_buf + done, IN_len - done,
                           static_cast<off_t>(IN_offset + static_cast<long long>(done)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // A write that stores nothing would loop for ever; take it as a failure.
        if (n == 0)
            return -1;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void output_as_bytes()
{
}
