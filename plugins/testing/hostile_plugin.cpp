// A plug-in that misbehaves after a correct handshake, for the tests of the
// host. The first argument picks the fault:
//   garbage  writes bytes that are no message on the connection
//   silent   reads every request and never answers
// Either way it then waits until it is killed.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "garbage" && mode != "silent") {
    std::fprintf(stderr, "usage: %s garbage|silent\n", argv[0]);
    return 2;
  }
  char dir[] = "/tmp/quodra-hostile-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  std::string path = std::string(dir) + "/plugin.sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(lfd, 1) != 0) {
    return 1;
  }
  std::printf("1|1|unix|%s|netrpc\n", path.c_str());
  std::fflush(stdout);
  int fd = ::accept(lfd, nullptr, nullptr);
  ::unlink(path.c_str());
  ::rmdir(dir);
  if (fd < 0) return 1;
  if (mode == "garbage") {
    const char junk[] = "HTTP/1.1 200 OK\r\nthis is not a message of the plug-in protocol\r\n";
    [[maybe_unused]] ssize_t n = ::write(fd, junk, sizeof junk - 1);
  }
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  for (;;) ::pause();
}
