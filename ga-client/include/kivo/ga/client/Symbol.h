#pragma once

#include <kivo/ga/client/Api.h>
#include <kivo/ga/client/KivoGaClient.h>
#include <kivo/ga/client/MemoryPtr.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo::ga::client {

/// One node of a client's variable tree: a top-level variable, a member of
/// a structure or function block, an array level or an array element, with
/// where its bytes lie in the client's mirror. Symbols are created by
/// SymbolManager::first()/find() and by first()/next() of other symbols,
/// which own what they create; every symbol stays valid until its manager
/// detaches. Not copyable; used by one thread at a time, with its client.
/// Nothing here throws except on exhausted memory.
class KIVO_GA_CLIENT_API Symbol {
public:
  Symbol(KivoGaClientTag* client, const Symbol* parent, const KivoGaVariableTag* variable,
         const MemoryPtr& memory, std::vector<std::int32_t> indices);
  virtual ~Symbol();
  Symbol(const Symbol&) = delete;
  Symbol& operator=(const Symbol&) = delete;

  /// The variable's name; for an array level followed by its indices
  /// ("Main.m[2,3]", "m[2]").
  std::string name() const;
  /// The full path, in the syntax find() accepts.
  std::string path() const;
  std::uint32_t memorySection() const { return memory_.memorySection(); }
  std::uint32_t offset() const { return memory_.offset(); }
  std::uint32_t size() const { return memory_.size(); }
  /// The type with arrays and named types resolved: never ARRAY or UDT.
  KivoGaVariable_DataType dataType() const;
  const KivoGaVariableTag* variable() const { return variable_; }
  const std::vector<std::int32_t>& indices() const { return indices_; }

  /// The first child, or null; a new symbol on every call, owned by this one.
  const Symbol* first() const;
  /// The next sibling, or null; a new symbol on every call, owned by this one.
  const Symbol* next() const;
  const Symbol* parent() const { return parent_; }
  /// This node or a descendant matching components[index] and the rest,
  /// compared without regard to case; null if none.
  const Symbol* find(const std::vector<std::string>& components, std::size_t index) const;

private:
  std::string internalName() const;
  const Symbol* typeChild(const KivoGaVariableTag* type, std::uint32_t offset) const;
  const Symbol* adopt(std::unique_ptr<Symbol> symbol) const;

  KivoGaClientTag* client_;
  const Symbol* parent_;
  const KivoGaVariableTag* variable_;
  MemoryPtr memory_;
  std::vector<std::int32_t> indices_;
  mutable std::vector<std::unique_ptr<Symbol>> created_;

  friend class SymbolManager;
};

}  // namespace kivo::ga::client
