// The least work any correct tool must do on one thread: walk the tree and
// read every candidate file in full through one reused buffer, nothing else.
//   vlq_readfloor [DIR]     prints the number of files and of bytes read
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t k_chunk = std::size_t{1} << 20;
unsigned char* buffer;
unsigned long long files, bytes;

bool candidate(const char* IN_name)
{
    std::size_t len = std::strlen(IN_name);
    return len > 4 &&
           (std::memcmp(IN_name + len - 3, "afp", 3) == 0 || std::memcmp(IN_name + len - 3, "afi", 3) == 0);
}

void read_file(int IN_dir, const char* IN_name)
{
    int fd = openat(IN_dir, IN_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        ++files;
        for (off_t at = 0; at < st.st_size;) {
            ssize_t n = pread(fd, buffer, k_chunk, at);
            if (n <= 0)
                break;
            bytes += static_cast<unsigned long long>(n);
            at += n;
        }
    }
    close(fd);
}

void walk(int IN_fd)
{
    DIR* dir = fdopendir(IN_fd);
    if (dir == nullptr) {
        close(IN_fd);
        return;
    }
    while (const dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (e->d_type == DT_DIR) {
            int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub >= 0)
                walk(sub);
        } else if (candidate(e->d_name)) {
            read_file(dirfd(dir), e->d_name);
        }
    }
    closedir(dir);
}

} // namespace

int main(int argc, char** argv)
{
    std::unique_ptr<unsigned char[]> buf(new unsigned char[k_chunk]);
    buffer = buf.get();
    int fd = open(argc > 1 ? argv[1] : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open");
        return 1;
    }
    walk(fd);
    std::printf("%llu files, %llu bytes\n", files, bytes);
    return 0;
}
