#pragma once
// Loopback sockets for test peers: a listening socket on a free port of
// 127.0.0.1, and a port that was free a moment ago.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::testsupport {

// A TCP socket bound to 127.0.0.1 on a port the system chose (listening
// when `backlog` > 0); its port in *port.
inline int LoopbackSocket(int* port, int backlog = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  if (backlog > 0) listen(fd, backlog);
  return fd;
}

inline int FreePort() {
  int port = 0;
  close(LoopbackSocket(&port));
  return port;
}

}  // namespace qv::testsupport
