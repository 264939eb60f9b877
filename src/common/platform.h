#pragma once
// The few system calls whose flags differ between Linux and macOS, in one place.
#include <cstddef>
#include <sys/types.h>

namespace qv {

// A socket that is close-on-exec from the start (so a browser started by the wallet never
// inherits it), non-blocking on request, and never raises SIGPIPE. -1 with errno set on
// failure.
int open_socket(int family, int type, int protocol, bool nonblocking = false);
// accept() for a listening socket, with the connection close-on-exec.
int accept_socket(int listen_fd);
// send() that reports a closed peer as EPIPE instead of raising SIGPIPE.
ssize_t send_nosignal(int fd, const void* data, std::size_t size);
// Names the calling thread for debuggers and process lists (at most 15 characters show).
void set_thread_name(const char* name);

}  // namespace qv
