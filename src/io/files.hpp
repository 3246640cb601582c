// Whole-file reading and the folder of a path, shared by the network file, the IDX reader, the
// OpenCL kernel reader and the trainer's check of its output path.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace io {

// Why a file could not be had: the step that failed and its errno (0 when it is not a regular file).
// Callers word it themselves; what() is the wording the network file uses.
struct Failure {
    enum Step { OPEN, STAT, NOT_REGULAR, READ } step;
    int error;

    std::string reason() const { return std::strerror(error); }
    std::string what() const {
        switch (step) {
            case OPEN: return "cannot open (" + reason() + ")";
            case STAT: return "cannot stat (" + reason() + ")";
            case NOT_REGULAR: return "not a regular file";
            case READ: break;
        }
        return "read failed (" + reason() + ")";
    }
};

// Every byte of the regular file at `path`, read to its end; throws Failure. Only a regular file: a
// directory reads as nothing, a FIFO blocks, a device such as /dev/zero never ends. The open does not
// block (a FIFO is refused, not waited on) and never takes a terminal as the controlling one. The
// size the file reports is allocated at once, and only bytes that arrive beyond it are added, so a
// file whose size says 0 (as under /proc) is still read whole and a read that fails part-way is a
// failure, never a short content. Bytes is std::string or std::vector<unsigned char>.
template <class Bytes = std::vector<unsigned char>>
Bytes readWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw Failure{Failure::OPEN, errno};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // cppcheck-suppress resourceLeak ; closer closes fd on the way out
    if (::fstat(fd, &info) != 0) throw Failure{Failure::STAT, errno};
    // cppcheck-suppress resourceLeak
    if (!S_ISREG(info.st_mode)) throw Failure{Failure::NOT_REGULAR, 0};
    // O_NONBLOCK is without effect on a regular file.
    Bytes bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    char more[1 << 12];
    for (;;) {
        const bool inside = done < bytes.size();
        char* const to = inside ? reinterpret_cast<char*>(bytes.data()) + done : more;
        const ssize_t n = ::read(fd, to, inside ? bytes.size() - done : sizeof more);
        if (n < 0 && errno == EINTR) continue;
        // cppcheck-suppress resourceLeak
        if (n < 0) throw Failure{Failure::READ, errno};
        if (n == 0) break;
        if (!inside) bytes.insert(bytes.end(), more, more + n);
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);  // a file that shrank while being read is judged by what was read
    return bytes;
}

// The folder that holds `path`: "." for a bare name, "/" for a name right under the root.
inline std::string folderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace io
