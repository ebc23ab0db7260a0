#include "RemoteAccess.h"

#include <kivo/ga/client/KivoGaClient.h>
#include <kivo/ga/client/Symbol.h>
#include <kivo/ga/client/SymbolManager.h>
#include <kivo/vm/ValueLiteral.h>

#include <kivo/tool/SymbolLayout.h>

#include <algorithm>
#include <vector>

namespace kivo::dbg {

namespace {

using ga::client::Symbol;
using tool::layoutOf;

struct Located {
  KivoGaMemInfo_t range{};
  vm::ValueLayout layout;
};

Located locate(KivoGaClientTag* client, const std::string& path) {
  Located at;
  KivoGaVariable_DataType type = 0;
  if (!KivoGaClient_find(client, path.c_str(), &at.range, &type))
    throw std::invalid_argument("the controller has no variable " + path);
  ga::client::SymbolManager symbols;
  symbols.attach(client);
  const Symbol* symbol = symbols.find(path);
  if (symbol != nullptr && symbol->size() == at.range.size) {
    at.layout = layoutOf(*symbol, "");
  } else {
    at.layout.dataType = static_cast<int>(type);
    at.layout.offset = at.range.offset;
    at.layout.size = at.range.size;
  }
  return at;
}

void check(KivoGaClientTag* client, KivoGaClient_ErrorCode result, const std::string& what) {
  if (result == KivoGaError_None) result = KivoGaClient_lastExchange(client);
  if (result == KivoGaError_Refused)
    throw std::runtime_error("the controller refused " + what +
                             " (its program did not come between two cycles in time: busy, or standing at a stop)");
  if (result != KivoGaError_None) throw std::runtime_error(what + " through remote access failed");
}

std::vector<unsigned char> fetch(KivoGaClientTag* client, const Located& at, const std::string& what) {
  if (at.range.size == 0) return {};
  KivoGaClient_read(client, at.range.memoryBase, at.range.offset, at.range.size);
  check(client, KivoGaError_None, what);
  const auto* bytes = static_cast<const unsigned char*>(KivoGaClient_get(client, at.range.memoryBase, at.range.offset));
  if (bytes == nullptr) throw std::runtime_error(what + " through remote access failed");
  return {bytes, bytes + at.range.size};
}

}  // namespace

void RemoteAccess::Closer::operator()(KivoGaClientTag* client) const { KivoGaClient_close(client); }

RemoteAccess::RemoteAccess(const std::string& host, std::uint16_t port)
    : client_(KivoGaClient_open(host.c_str(), port)) {
  if (!client_)
    throw std::runtime_error("cannot reach the remote access of " + host + ":" + std::to_string(port) +
                             " (is kivo-run serving it with --serve?)");
}

RemoteAccess::~RemoteAccess() = default;

std::string RemoteAccess::read(const std::string& path) {
  const Located at = locate(client_.get(), path);
  const std::vector<unsigned char> bytes = fetch(client_.get(), at, "the read of " + path);
  if (bytes.size() < at.layout.size) return "";
  return vm::ValueLiteral::format(at.layout, bytes.data());
}

void RemoteAccess::write(const std::string& path, const std::string& literal) {
  const Located at = locate(client_.get(), path);
  // What a structure's or an array's literal leaves out keeps its value, so
  // those start from the controller's current bytes.
  std::vector<unsigned char> value(at.range.size, 0);
  if (!at.layout.members.empty()) value = fetch(client_.get(), at, "the read of " + path + " before the write");
  try {
    vm::ValueLiteral::parse(at.layout, literal, value.data());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(path + ": " + e.what());
  }
  if (value.empty()) return;
  KivoGaClient_write(client_.get(), at.range.memoryBase, at.range.offset, value.data(),
                     static_cast<unsigned>(value.size()));
  check(client_.get(), KivoGaError_None, "the write of " + path);
}

}  // namespace kivo::dbg
