#include <kivo/ga/client/Symbol.h>

#include <kivo/ga/client/ClientImpl.h>
#include "Handles.h"

#include <kivo/vm/Variable.h>

#include <cctype>

namespace kivo::ga::client {
namespace {

using vm::DataType;
using vm::Variable;

const Variable* elementOf(const Variable* v) { return v->variables().empty() ? nullptr : v->variables()[0]; }

bool isArrayLevel(const Variable* v, std::size_t indexCount) {
  return v->type() == DataType::ARRAY && indexCount != 0;
}

// The type a node stands for once named types are resolved and an array
// with all its indices given is replaced by its element.
DataType effectiveType(const Variable* v, std::size_t indexCount) {
  for (;;) {
    const Variable* element = elementOf(v);
    if (element == nullptr) return v->type();
    if (v->type() == DataType::UDT) {
      v = element;
    } else if (v->type() == DataType::ARRAY && v->dimensions().size() == indexCount) {
      v = element;
      indexCount = 0;
    } else {
      return v->type();
    }
  }
}

// Bytes of one entry of the array's level `depth` (1 = the first dimension).
std::uint32_t elementBlockSize(const Variable* array, std::size_t depth) {
  const Variable* element = elementOf(array);
  std::uint64_t size = element != nullptr ? element->size() : 0;
  const auto& dimensions = array->dimensions();
  for (std::size_t d = depth; d < dimensions.size(); ++d) {
    const std::int64_t count = std::int64_t{dimensions[d].second} - dimensions[d].first + 1;
    size *= count > 0 ? static_cast<std::uint64_t>(count) : 0;
    size &= 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(size);
}

bool hasMembers(DataType type) { return type == DataType::STRUCT || type == DataType::FB; }

std::string lower(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Symbol::Symbol(KivoGaClientTag* client, const Symbol* parent, const KivoGaVariableTag* variable,
               const MemoryPtr& memory, std::vector<std::int32_t> indices)
    : client_(client), parent_(parent), variable_(variable), memory_(memory), indices_(std::move(indices)) {}

Symbol::~Symbol() {
  // Siblings own each other in a chain as long as the array or variable
  // list they walk; tearing that down recursively could exhaust the stack.
  std::vector<std::unique_ptr<Symbol>> pending = std::move(created_);
  while (!pending.empty()) {
    std::unique_ptr<Symbol> symbol = std::move(pending.back());
    pending.pop_back();
    for (auto& child : symbol->created_) pending.push_back(std::move(child));
    symbol->created_.clear();
  }
}

const Symbol* Symbol::adopt(std::unique_ptr<Symbol> symbol) const {
  created_.push_back(std::move(symbol));
  return created_.back().get();
}

std::string Symbol::internalName() const {
  const Variable* v = toVariable(variable_);
  if (!isArrayLevel(v, indices_.size())) return v->name();
  std::string text = "[";
  for (std::size_t i = 0; i < indices_.size(); ++i) {
    if (i != 0) text += ',';
    text += std::to_string(indices_[i]);
  }
  return text + "]";
}

std::string Symbol::name() const {
  const Variable* v = toVariable(variable_);
  return isArrayLevel(v, indices_.size()) ? v->name() + internalName() : v->name();
}

std::string Symbol::path() const {
  const Symbol* ancestor = parent_;
  for (std::size_t k = 1; k < indices_.size() && ancestor != nullptr; ++k) ancestor = ancestor->parent_;
  if (ancestor == nullptr) return name();
  const std::string own = internalName();
  const Variable* v = toVariable(variable_);
  if ((v->type() == DataType::ARRAY && ancestor->variable_ == variable_) || own.starts_with('['))
    return ancestor->path() + own;
  return ancestor->path() + "." + own;
}

KivoGaVariable_DataType Symbol::dataType() const {
  const Variable* v = toVariable(variable_);
  while ((v->type() == DataType::ARRAY || v->type() == DataType::UDT) && elementOf(v) != nullptr)
    v = elementOf(v);
  return static_cast<KivoGaVariable_DataType>(v->type());
}

const Symbol* Symbol::typeChild(const KivoGaVariableTag* typeTag, std::uint32_t offset) const {
  const Variable* type = toVariable(typeTag);
  offset += type->linearOffset();
  if (hasMembers(type->type())) {
    const Variable* member = elementOf(type);
    if (member == nullptr) return nullptr;
    return adopt(std::make_unique<Symbol>(client_, this, toTag(member),
                                          MemoryPtr(memory_.memorySection(), offset + member->linearOffset(), member->size()),
                                          std::vector<std::int32_t>{}));
  }
  if (type->type() == DataType::ARRAY) {
    if (type->dimensions().empty()) return nullptr;
    return adopt(std::make_unique<Symbol>(client_, this, typeTag,
                                          MemoryPtr(memory_.memorySection(), offset, elementBlockSize(type, 1)),
                                          std::vector<std::int32_t>{type->dimensions()[0].first}));
  }
  if (type->type() == DataType::UDT && elementOf(type) != nullptr &&
      effectiveType(type, indices_.size()) != DataType::ENUM)
    return typeChild(toTag(elementOf(type)), offset);
  return adopt(std::make_unique<Symbol>(client_, this, typeTag,
                                        MemoryPtr(memory_.memorySection(), offset, type->size()),
                                        std::vector<std::int32_t>{}));
}

const Symbol* Symbol::first() const {
  const Variable* v = toVariable(variable_);
  const Variable* element = elementOf(v);
  if (element == nullptr || effectiveType(v, indices_.size()) == DataType::ENUM) return nullptr;
  if (v->type() == DataType::ARRAY) {
    const std::size_t depth = indices_.size();
    if (depth < v->dimensions().size()) {
      std::vector<std::int32_t> indices = indices_;
      indices.push_back(v->dimensions()[depth].first);
      return adopt(std::make_unique<Symbol>(
          client_, this, variable_,
          MemoryPtr(memory_.memorySection(), memory_.offset(), elementBlockSize(v, depth + 1)),
          std::move(indices)));
    }
    const DataType type = effectiveType(element, 0);
    if (type != DataType::STRUCT && type != DataType::ARRAY && type != DataType::FB) return nullptr;
    return typeChild(toTag(element), memory_.offset());
  }
  if (hasMembers(v->type())) {
    return adopt(std::make_unique<Symbol>(
        client_, this, toTag(element),
        MemoryPtr(memory_.memorySection(), memory_.offset() + element->linearOffset(), element->size()),
        std::vector<std::int32_t>{}));
  }
  return typeChild(toTag(element), memory_.offset());
}

const Symbol* Symbol::next() const {
  const Variable* v = toVariable(variable_);
  if (isArrayLevel(v, indices_.size())) {
    const std::size_t k = indices_.size();
    if (v->dimensions().size() < k) return nullptr;
    const std::int64_t nextIndex = std::int64_t{indices_.back()} + 1;
    if (nextIndex > v->dimensions()[k - 1].second) return nullptr;
    std::vector<std::int32_t> indices = indices_;
    indices.back() = static_cast<std::int32_t>(nextIndex);
    return adopt(std::make_unique<Symbol>(
        client_, parent_, variable_,
        MemoryPtr(memory_.memorySection(), memory_.offset() + memory_.size(), memory_.size()),
        std::move(indices)));
  }
  if (const Variable* p = v->parent()) {
    const std::size_t at = std::size_t{v->index()} + 1;
    if (at >= p->variables().size()) return nullptr;
    const Variable* q = p->variables()[at];
    return adopt(std::make_unique<Symbol>(
        client_, parent_, toTag(q),
        MemoryPtr(memory_.memorySection(), memory_.offset() + q->linearOffset() - v->linearOffset(), q->size()),
        std::vector<std::int32_t>{}));
  }
  const std::size_t at = std::size_t{v->index()} + 1;
  if (client_ == nullptr || at >= static_cast<std::size_t>(KivoGaClient_variableCount(client_))) return nullptr;
  const KivoGaVariableTag* q = KivoGaClient_variable(client_, static_cast<int>(at));
  if (q == nullptr) return nullptr;
  return adopt(std::make_unique<Symbol>(client_, parent_, q, MemoryPtr(client_, q), std::vector<std::int32_t>{}));
}

const Symbol* Symbol::find(const std::vector<std::string>& components, std::size_t index) const {
  if (index >= components.size() || lower(components[index]) != lower(internalName())) return nullptr;
  if (index + 1 == components.size()) return this;
  for (const Symbol* child = first(); child != nullptr; child = child->next()) {
    if (const Symbol* found = child->find(components, index + 1)) return found;
  }
  return nullptr;
}

}  // namespace kivo::ga::client
