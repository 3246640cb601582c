// Preloaded into a child process: every flush of a file to disk fails with EIO, as on a disk that
// has gone bad or a network file system that lost the server.
#include <unistd.h>

#include <cerrno>

extern "C" int fsync(int) {
    errno = EIO;
    return -1;
}

extern "C" int fdatasync(int) {
    errno = EIO;
    return -1;
}
