#include "FakeAccept.h"

#include <cerrno>

#include <dlfcn.h>
#include <sys/socket.h>

namespace kivo::host::test {

std::atomic<bool> acceptFails{false};
std::atomic<long> acceptCalls{0};

}  // namespace kivo::host::test

extern "C" [[gnu::visibility("default")]] int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Accept = int (*)(int, sockaddr*, socklen_t*, int);
  static const Accept real = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept4"));
  ++kivo::host::test::acceptCalls;
  if (kivo::host::test::acceptFails.load()) {
    errno = EMFILE;
    return -1;
  }
  return real(fd, address, length, flags);
}
