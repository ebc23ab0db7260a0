// kivo-ga: reads and writes the variables of a running controller by path,
// starts and stops it, for people at a terminal and for scripts.
#include <kivo/ga/client/KivoGaClient.h>
#include <kivo/ga/client/Symbol.h>
#include <kivo/ga/client/SymbolManager.h>
#include <kivo/vm/ValueLiteral.h>
#include <kivo/vm/ValueText.h>

#include <Pt/Net/Endpoint.h>

#include <kivo/tool/Cli.h>
#include <kivo/tool/SymbolLayout.h>

#include <CLI/CLI.hpp>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kivo::ga::client::Symbol;
using kivo::vm::ValueLiteral;
using kivo::vm::ValueText;

std::string typeName(KivoGaVariable_DataType type) { return ValueText::typeName(static_cast<int>(type)); }

// The exit status tells a script what failed.
enum Exit : int {
  kDone = 0,
  kUsage = 1,
  kNoConnection = 2,
  kUnknownPath = 3,
  kBadValue = 4,
  kExchangeFailed = 5,
  kRefused = 6,
};

constexpr const char* kExitHelp =
    "Exit status: 0 done, 1 bad command line, 2 cannot connect or download, 3 unknown variable path,\n"
    "4 value not of the variable's type, 5 an exchange failed, 6 the controller refused.";

struct Failure : std::runtime_error {
  Failure(Exit code, const std::string& what) : std::runtime_error(what), code(code) {}
  Exit code;
};

std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) { interrupted = true; }

struct ClientCloser {
  void operator()(KivoGaClientTag* client) const { KivoGaClient_close(client); }
};
using Client = std::unique_ptr<KivoGaClientTag, ClientCloser>;

struct ListCloser {
  void operator()(KivoGaMemInfoList_t* list) const { KivoGaMemInfoList_destroy(list); }
};
using List = std::unique_ptr<KivoGaMemInfoList_t, ListCloser>;

std::string stateName(KivoGaClient_DeviceState state) {
  switch (state) {
    case KivoGaDevice_Running: return "running";
    case KivoGaDevice_Stopped: return "stopped";
    case KivoGaDevice_Initial: return "unknown";
    default: return "state " + std::to_string(state);
  }
}

// A resolved path: where its bytes are and how to read them.
struct Located {
  std::string path;
  KivoGaMemInfo_t range{};
  KivoGaVariable_DataType type = 0;
  kivo::vm::ValueLayout layout;
};

using kivo::tool::layoutOf;

Located locate(KivoGaClientTag* client, const kivo::ga::client::SymbolManager& symbols, const std::string& path) {
  Located at;
  at.path = path;
  if (!KivoGaClient_find(client, path.c_str(), &at.range, &at.type))
    throw Failure(kUnknownPath, "unknown variable '" + path + "'");
  const Symbol* symbol = symbols.find(path);
  if (symbol != nullptr && symbol->size() == at.range.size) {
    at.layout = layoutOf(*symbol, "");
  } else {
    at.layout.dataType = static_cast<int>(at.type);
    at.layout.offset = at.range.offset;
    at.layout.size = at.range.size;
  }
  return at;
}

// The block of every range, for one synch.
List blockOf(const std::vector<Located>& variables) {
  List list(KivoGaMemInfoList_create());
  if (!list) throw std::bad_alloc();
  for (const Located& v : variables) {
    KivoGaMemInfo_t* info = KivoGaMemInfo_create();
    if (info == nullptr) throw std::bad_alloc();
    *info = v.range;
    KivoGaMemInfoList_add(list.get(), info);
  }
  return list;
}

void checkExchange(KivoGaClientTag* client, KivoGaClient_ErrorCode result, const char* what) {
  if (result == KivoGaError_None) result = KivoGaClient_lastExchange(client);
  if (result == KivoGaError_Refused) {
    std::string why = std::string("the controller refused ") + what;
    // What makes the server refuse a read or write of variables it listed.
    if (std::string(what) == "the read" || std::string(what) == "the write")
      why += " (a program did not come between two cycles in time: busy, or standing at a breakpoint)";
    throw Failure(kRefused, why);
  }
  if (result != KivoGaError_None) throw Failure(kExchangeFailed, std::string(what) + " failed");
}

std::string valueOf(KivoGaClientTag* client, const Located& v) {
  const auto* bytes = static_cast<const unsigned char*>(KivoGaClient_get(client, v.range.memoryBase, v.range.offset));
  if (bytes == nullptr) return "";
  return ValueLiteral::format(v.layout, bytes);
}

// A symbol's type as a declaration reads: named types by their name, arrays
// with their remaining bounds.
std::string typeText(const Symbol& symbol) {
  const KivoGaVariableTag* variable = symbol.variable();
  if (KivoGaVariable_dataType(variable) == KivoGaType_UDT && symbol.indices().empty()) {
    const KivoGaVariableTag* type = KivoGaVariable_child(variable, 0);
    const char* name = type != nullptr ? KivoGaVariable_name(type) : "";
    if (name[0] != '\0') return name;
  }
  if (KivoGaVariable_dataType(variable) == KivoGaType_ARRAY &&
      symbol.indices().size() < static_cast<std::size_t>(KivoGaVariable_dimensionCount(variable))) {
    std::string text = "ARRAY[";
    for (int d = static_cast<int>(symbol.indices().size()); d < KivoGaVariable_dimensionCount(variable); ++d) {
      const KivoGaDimension bounds = KivoGaVariable_dimension(variable, d);
      if (d > static_cast<int>(symbol.indices().size())) text += ",";
      text += std::to_string(bounds.lower) + ".." + std::to_string(bounds.upper);
    }
    return text + "] OF " + typeName(symbol.dataType());
  }
  return typeName(symbol.dataType());
}

void printTree(const Symbol* symbol, int depth) {
  for (; symbol != nullptr; symbol = symbol->next()) {
    std::cout << std::string(2 * static_cast<std::size_t>(depth), ' ') << symbol->path() << ' ' << typeText(*symbol)
              << ' ' << symbol->size() << '\n';
    printTree(symbol->first(), depth + 1);
  }
}

void list(KivoGaClientTag* client, bool tree) {
  kivo::ga::client::SymbolManager symbols;
  symbols.attach(client);
  if (tree) return printTree(symbols.first(), 0);
  for (const Symbol* symbol = symbols.first(); symbol != nullptr; symbol = symbol->next())
    std::cout << symbol->path() << ' ' << typeText(*symbol) << ' ' << symbol->size() << '\n';
}

std::vector<Located> locateAll(KivoGaClientTag* client, const std::vector<std::string>& paths) {
  kivo::ga::client::SymbolManager symbols;
  symbols.attach(client);
  std::vector<Located> out;
  for (const std::string& path : paths) out.push_back(locate(client, symbols, path));
  return out;
}

void readOnce(KivoGaClientTag* client, const std::vector<Located>& variables, KivoGaMemInfoList_t* block) {
  checkExchange(client, KivoGaClient_synch(client, block, true), "the read");
  for (const Located& v : variables) std::cout << v.path << " = " << valueOf(client, v) << '\n';
  std::cout.flush();
}

void write(KivoGaClientTag* client, const std::vector<std::string>& assignments) {
  // Every value is checked before anything is sent.
  std::vector<std::string> paths, texts;
  for (const std::string& assignment : assignments) {
    const std::size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) throw Failure(kUsage, "expected PATH=VALUE: '" + assignment + "'");
    paths.push_back(assignment.substr(0, eq));
    texts.push_back(assignment.substr(eq + 1));
  }
  const std::vector<Located> variables = locateAll(client, paths);
  // What a structure's or an array's text leaves out keeps its value, so
  // those start from the controller's current bytes.
  const bool composite = std::any_of(variables.begin(), variables.end(),
                                     [](const Located& v) { return !v.layout.members.empty(); });
  if (composite) {
    const List current = blockOf(variables);
    checkExchange(client, KivoGaClient_synch(client, current.get(), true), "the read before the write");
  }
  std::vector<std::vector<unsigned char>> values;
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const Located& v = variables[i];
    std::vector<unsigned char> value(v.range.size, 0);
    if (!v.layout.members.empty()) {
      const auto* bytes = static_cast<const unsigned char*>(KivoGaClient_get(client, v.range.memoryBase, v.range.offset));
      if (bytes != nullptr) std::copy(bytes, bytes + v.range.size, value.begin());
    }
    try {
      ValueLiteral::parse(v.layout, texts[i], value.data());
    } catch (const std::invalid_argument& e) {
      throw Failure(kBadValue, v.path + ": " + e.what());
    }
    values.push_back(std::move(value));
  }
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const KivoGaMemInfo_t& r = variables[i].range;
    if (r.size != 0 && KivoGaClient_set(client, r.memoryBase, r.offset, values[i].data(), r.size) == 0)
      throw Failure(kExchangeFailed, "cannot write " + variables[i].path);
  }
  const List block = blockOf(variables);
  checkExchange(client, KivoGaClient_synch(client, block.get(), false), "the write");
}

std::chrono::milliseconds parseInterval(const std::string& text) {
  std::size_t end = 0;
  unsigned long long n = 0;
  try {
    n = std::stoull(text, &end);
  } catch (const std::exception&) {
    throw std::invalid_argument("not an interval: '" + text + "'");
  }
  const std::string unit = text.substr(end);
  std::chrono::milliseconds interval;
  if (unit.empty() || unit == "ms") interval = std::chrono::milliseconds(n);
  else if (unit == "s") interval = std::chrono::seconds(n);
  else throw std::invalid_argument("not an interval (ms or s): '" + text + "'");
  if (interval.count() < 1 || text[0] == '-') throw std::invalid_argument("interval too short: '" + text + "'");
  return interval;
}

void watch(KivoGaClientTag* client, const std::vector<std::string>& paths, std::chrono::milliseconds interval,
           std::uint64_t rounds) {
  const std::vector<Located> variables = locateAll(client, paths);
  const List block = blockOf(variables);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t round = 0; !interrupted && (rounds == 0 || round < rounds); ++round) {
    if (round > 0) std::cout << '\n';
    readOnce(client, variables, block.get());
    next += interval;
    while (!interrupted && std::chrono::steady_clock::now() < next && (rounds == 0 || round + 1 < rounds))
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(next - std::chrono::steady_clock::now(),
                                                                                std::chrono::milliseconds(50)));
  }
}

// Reaches the controller's port before the client's download begins, to
// tell a name that does not resolve, a port that refuses and a host that
// does not answer apart. Throws Failure(kNoConnection, why).
void reach(const std::string& host, std::uint16_t port, int timeoutMs) {
  const std::string at = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0)
    throw Failure(kNoConnection, "cannot resolve the name " + host + ": " + ::gai_strerror(rc));
  std::string why = "no address of " + host;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, timeoutMs);
        socklen_t len = sizeof error;
        if (rc == 0) {
          error = ETIMEDOUT;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
          error = errno;
        }
      }
    }
    ::close(fd);
    if (error == 0) {
      ::freeaddrinfo(list);
      return;
    }
    why = error == ECONNREFUSED ? "connection refused by " + at + " (is the controller serving there?)"
          : error == ETIMEDOUT  ? "no answer from " + at + " within " + std::to_string(timeoutMs) + " ms"
                                : "cannot connect to " + at + ": " + std::strerror(error);
  }
  ::freeaddrinfo(list);
  throw Failure(kNoConnection, why);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reads and writes the variables of a running controller by path, starts and stops it."};
  kivo::tool::addVersion(app, "kivo-ga");
  app.footer(kExitHelp);
  std::string endpoint;
  app.add_option("endpoint", endpoint, "the controller, HOST:PORT (default host 127.0.0.1)")->required();
  app.require_subcommand(1);
  int timeoutMs = 5000;
  app.add_option("--timeout", timeoutMs, "milliseconds to wait for the controller to take the connection")
      ->check(kivo::tool::positiveNumber())
      ->capture_default_str();

  CLI::App* info = app.add_subcommand("info", "device name and version, state, number of variables");
  bool tree = false;
  CLI::App* listCommand = app.add_subcommand("list", "the variables with their types and sizes");
  listCommand->add_flag("--tree", tree, "with every member and array element, indented");
  std::vector<std::string> readPaths;
  CLI::App* read = app.add_subcommand("read", "print PATH = VALUE, all read in one exchange");
  read->add_option("path", readPaths, "variable paths")->required();
  std::vector<std::string> assignments;
  CLI::App* writeCommand = app.add_subcommand("write", "write values, all in one exchange, each typed by its variable");
  writeCommand->add_option("assignment", assignments, "PATH=VALUE")->required();
  std::vector<std::string> watchPaths;
  std::string interval = "500ms";
  std::uint64_t rounds = 0;
  CLI::App* watchCommand = app.add_subcommand("watch", "print the values at every interval until interrupted");
  watchCommand->add_option("path", watchPaths, "variable paths")->required();
  watchCommand->add_option("--interval", interval, "time between reads (ms or s; a bare number is ms)")
      ->capture_default_str();
  watchCommand->add_option("--count", rounds, "stop after this many reads");
  CLI::App* start = app.add_subcommand("start", "let the programs run");
  CLI::App* stop = app.add_subcommand("stop", "pause the programs (their memory stays)");
  CLI::App* status = app.add_subcommand("status", "print the controller's state");

  if (const int code = kivo::tool::parse(app, "kivo-ga", argc, argv, kUsage); code >= 0) return code;

  try {
    std::chrono::milliseconds every{};
    if (*watchCommand) every = parseInterval(interval);
    const Pt::Net::Endpoint at = Pt::Net::Endpoint::parse(endpoint);
    reach(at.host(), at.port(), timeoutMs);
    Client client(KivoGaClient_open(at.host().c_str(), at.port()));
    if (!client)
      throw Failure(kNoConnection, "connected to " + at.toString() + " but could not download the application from it");
    KivoGaClientTag* c = client.get();

    if (*info) {
      const KivoGaClient_DeviceState state = KivoGaClient_deviceStatus(c);
      std::cout << "name: " << KivoGaClient_deviceName(c) << "\nversion: " << KivoGaClient_deviceVersion(c)
                << "\nstate: " << stateName(state) << "\nvariables: " << KivoGaClient_variableCount(c) << '\n';
      if (state == KivoGaDevice_StatusFailed || state == KivoGaDevice_CommunicationFailed)
        throw Failure(kExchangeFailed, "the status request failed");
    } else if (*listCommand) {
      list(c, tree);
    } else if (*read) {
      const std::vector<Located> variables = locateAll(c, readPaths);
      const List block = blockOf(variables);
      readOnce(c, variables, block.get());
    } else if (*writeCommand) {
      write(c, assignments);
    } else if (*watchCommand) {
      watch(c, watchPaths, every, rounds);
    } else if (*start) {
      checkExchange(c, KivoGaClient_start(c), "start");
    } else if (*stop) {
      checkExchange(c, KivoGaClient_stop(c), "stop");
    } else if (*status) {
      const KivoGaClient_DeviceState state = KivoGaClient_deviceStatus(c);
      if (state == KivoGaDevice_StatusFailed || state == KivoGaDevice_CommunicationFailed)
        throw Failure(kExchangeFailed, "the status request failed");
      std::cout << stateName(state) << '\n';
    }
    return kDone;
  } catch (const Failure& e) {
    std::cout.flush();
    std::cerr << "kivo-ga: " << e.what() << std::endl;
    return e.code;
  } catch (const std::invalid_argument& e) {
    std::cerr << "kivo-ga: " << e.what() << std::endl;
    return kUsage;
  } catch (const std::exception& e) {
    std::cerr << "kivo-ga: " << e.what() << std::endl;
    return kExchangeFailed;
  }
}
