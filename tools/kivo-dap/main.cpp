// kivo-dap: the debug adapter of the kit. An editor speaks the Debug
// Adapter Protocol with it over standard input and output, or, with
// --port, over a TCP connection on loopback (one session after another);
// it drives kivo-run's debugger connections and remote access.
//
// Exit code: 0 when the session ended (disconnect, or the editor closed
// the stream); 1 for a bad command line or a port that cannot be listened
// on; 2 when the editor's stream broke the message framing or sent a
// message that is not JSON; 3 when the runtime was lost during the session.
#include "Adapter.h"

#include <kivo/dap/Framing.h>
#include <kivo/tool/Cli.h>

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kUsage = 1;
constexpr int kBrokenStream = 2;
constexpr int kRuntimeLost = 3;

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

/// One session over the two descriptors; the exit code.
int session(int in, int out, const std::string& runtime) {
  bool writable = true;
  kivo::dap::Adapter adapter(
      [&](const nlohmann::json& message) {
        if (writable && !writeAll(out, kivo::dap::encodeFrame(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))))
          writable = false;
      },
      runtime);
  kivo::dap::FrameReader reader;
  const auto status = [&] { return adapter.runtimeLost() ? kRuntimeLost : 0; };
  for (;;) {
    std::vector<pollfd> fds{{in, POLLIN, 0}};
    for (int fd : adapter.watched()) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::cerr << "kivo-dap: poll: " << std::strerror(errno) << std::endl;
      adapter.abandon();
      return kBrokenStream;
    }
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0) adapter.readable(fds[i].fd);
    if (fds[0].revents != 0) {
      char buf[64 * 1024];
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        adapter.abandon();
        return status();
      }
      try {
        reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        while (std::optional<std::string> body = reader.next()) {
          nlohmann::json message;
          try {
            message = nlohmann::json::parse(*body);
          } catch (const nlohmann::json::exception& e) {
            std::cerr << "kivo-dap: a message is not JSON: " << e.what() << std::endl;
            adapter.abandon();
            return kBrokenStream;
          }
          adapter.handle(message);
          if (adapter.disconnected()) return status();
        }
      } catch (const kivo::dap::FramingError& e) {
        std::cerr << "kivo-dap: " << e.what() << std::endl;
        adapter.abandon();
        return kBrokenStream;
      }
    }
    if (!writable) {
      adapter.abandon();
      return status();
    }
  }
}

/// kivo-run beside this program, else the one on the PATH.
std::string defaultRuntime() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path(self).parent_path();
    for (const auto& candidate : {dir / "kivo-run", dir / ".." / "kivo-run" / "kivo-run"})
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate.lexically_normal().string();
  }
  return "kivo-run";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("The debug adapter of the kit: the Debug Adapter Protocol on standard input and output, or with "
               "--port on a TCP port of 127.0.0.1");
  int port = -1;
  std::string runtime;
  app.add_option("--port", port, "serve editors on this port of 127.0.0.1, one session after another (0: a free "
                                 "port, printed on standard error)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--runtime", runtime, "the kivo-run a launch starts (default: the one beside kivo-dap, else PATH)");
  kivo::tool::addVersion(app, "kivo-dap");
  if (const int code = kivo::tool::parse(app, "kivo-dap", argc, argv, kUsage); code >= 0) return code;
  if (runtime.empty()) runtime = defaultRuntime();
  ::signal(SIGPIPE, SIG_IGN);

  if (port < 0) return session(STDIN_FILENO, STDOUT_FILENO, runtime);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::cerr << "kivo-dap: cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno) << std::endl;
    return kUsage;
  }
  std::cerr << "kivo-dap: listening on 127.0.0.1:" << ntohs(address.sin_port) << std::endl;
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::cerr << "kivo-dap: accept: " << std::strerror(errno) << std::endl;
      return kUsage;
    }
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    session(client, client, runtime);
    ::close(client);
  }
}
