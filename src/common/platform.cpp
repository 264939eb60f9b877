#include "common/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {

#ifdef __linux__

int open_socket(int family, int type, int protocol, bool nonblocking) {
    return ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
}

int accept_socket(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

ssize_t send_nosignal(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

void set_thread_name(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

#else

namespace {

// Close-on-exec, non-blocking on request and no SIGPIPE, set after the fact where the
// system has no flags for it at creation. -1 (and the descriptor closed) on failure.
int prepare(int fd, bool nonblocking) {
    if (fd < 0) return fd;
    bool ok = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
    if (ok && nonblocking) ok = ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
#ifdef SO_NOSIGPIPE
    const int one = 1;
    if (ok) ok = ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
#endif
    if (ok) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

int open_socket(int family, int type, int protocol, bool nonblocking) {
    return prepare(::socket(family, type, protocol), nonblocking);
}

int accept_socket(int listen_fd) { return prepare(::accept(listen_fd, nullptr, nullptr), false); }

ssize_t send_nosignal(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, 0); }

void set_thread_name(const char* name) {
#ifdef __APPLE__
    ::pthread_setname_np(name);
#else
    (void)name;
#endif
}

#endif

}  // namespace qv
