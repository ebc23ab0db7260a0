#pragma once

#include <kivo/ga/client/Api.h>
#include <kivo/ga/client/KivoGaClient.h>

#include <memory>
#include <string>
#include <vector>

namespace kivo::ga::client {

class Symbol;

/// Finds the variables of a client's downloaded application by path and
/// tells where their bytes lie in the mirror. Attached to one client (not
/// owned), which must stay open and must not reload while symbols are in
/// use. Owns every symbol it and its symbols create, until dettach(). Keeps
/// no cache: every lookup searches the tree from the first variable. Not
/// copyable; used by one thread at a time, with its client. Never throws
/// except on exhausted memory.
class KIVO_GA_CLIENT_API SymbolManager {
public:
  /// Out of line: constructing one needs no more than this header.
  SymbolManager();
  virtual ~SymbolManager();
  SymbolManager(const SymbolManager&) = delete;
  SymbolManager& operator=(const SymbolManager&) = delete;

  /// Detaches, then remembers the client.
  void attach(KivoGaClientTag* client);
  /// Deletes every symbol handed out and forgets the client.
  void dettach();

  /// A new symbol for the client's first variable; null when detached or
  /// when the client has no variables.
  const Symbol* first() const;
  /// The symbol for a path such as "Main.m[2,3].x" or ".gTemp"; null when
  /// the path is malformed or names nothing.
  const Symbol* find(const std::string& path) const;

private:
  KivoGaClientTag* client_ = nullptr;
  mutable std::vector<std::unique_ptr<Symbol>> symbols_;
};

}  // namespace kivo::ga::client
