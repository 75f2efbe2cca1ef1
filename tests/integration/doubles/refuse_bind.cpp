// Preloaded into the program by a test: every bind() fails as if access were refused, so
// neither the preferred port nor a system-chosen one can be had.
#include <cerrno>
#include <sys/socket.h>

extern "C" int bind(int, const struct sockaddr*, socklen_t) {
    errno = EACCES;
    return -1;
}
