#include "Layouts.h"

#include <kivo/vm/Callable.h>
#include <kivo/vm/DataType.h>
#include <kivo/vm/Function.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/ValueText.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kivo::dap {

std::string typeText(const vm::Parameter& p) {
  using vm::DataType;
  switch (p.type) {
    case DataType::STRUCT: return "STRUCT";
    case DataType::ARRAY: {
      std::string dims;
      for (const auto& d : p.dimensions)
        dims += (dims.empty() ? "" : ",") + std::to_string(d.first) + ".." + std::to_string(d.second);
      return "ARRAY[" + dims + "] OF " + (p.members.empty() ? std::string("?") : typeText(*p.members.front()));
    }
    case DataType::UDT:
    case DataType::FB: return p.typeName;
    case DataType::STRING: return "STRING[" + std::to_string(p.size > 0 ? p.size - 1 : 0) + "]";
    default: return vm::ValueText::typeName(static_cast<int>(p.type));
  }
}

vm::ValueLayout Layouts::of(const vm::Parameter& p, std::size_t offset, std::string name, unsigned depth) const {
  using vm::DataType;
  vm::ValueLayout l;
  l.name = std::move(name);
  l.offset = offset;
  l.size = p.size;
  l.dataType = static_cast<int>(p.type);
  if (depth > 64) return l;
  // A member must lie inside its parent's bytes, which are all that is
  // read: an image that says otherwise loses the member, not memory.
  const auto add = [&l](vm::ValueLayout member) {
    if (member.offset >= l.offset && member.size <= l.size && member.offset - l.offset <= l.size - member.size)
      l.members.push_back(std::move(member));
  };
  switch (p.type) {
    case DataType::STRUCT:
      for (const vm::Parameter* m : p.members)
        if (m != nullptr) add(of(*m, offset + m->offset, m->name, depth + 1));
      break;
    case DataType::ARRAY: {
      if (p.members.empty() || p.members.front() == nullptr || p.dimensions.empty()) break;
      const vm::Parameter& element = *p.members.front();
      std::vector<std::int64_t> index;
      std::size_t count = 1;
      for (const auto& d : p.dimensions) {
        const std::int64_t n = std::int64_t{d.second} - d.first + 1;
        if (n <= 0) return l;
        count = std::min<std::size_t>(count * static_cast<std::size_t>(n), kMaxElements + 1);
        index.push_back(d.first);
      }
      for (std::size_t i = 0; i < std::min(count, kMaxElements); ++i) {
        std::string text = "[";
        for (std::size_t k = 0; k < index.size(); ++k) text += (k ? "," : "") + std::to_string(index[k]);
        text += "]";
        const std::size_t at = offset + i * element.size;
        if (at + element.size > offset + p.size) break;
        add(of(element, at, text, depth + 1));
        for (std::size_t k = index.size(); k-- > 0;) {
          if (++index[k] <= p.dimensions[k].second) break;
          index[k] = p.dimensions[k].first;
        }
      }
      break;
    }
    case DataType::UDT: {
      const auto found = unit_.types().find(p.typeName);
      if (found == unit_.types().end() || found->second == nullptr) break;
      vm::ValueLayout resolved = of(*found->second, offset + found->second->offset, l.name, depth + 1);
      l.dataType = resolved.dataType;
      l.enumerators = std::move(resolved.enumerators);
      for (vm::ValueLayout& m : resolved.members) add(std::move(m));
      if (resolved.offset != l.offset || resolved.size > l.size) l.members.clear();
      if (l.members.empty() && !resolved.members.empty()) l.dataType = static_cast<int>(DataType::STRUCT);
      return l;
    }
    case DataType::FB: {
      const auto found = unit_.callables().find(p.typeName);
      const auto* block = found == unit_.callables().end() ? nullptr : dynamic_cast<const vm::Function*>(found->second);
      if (block == nullptr) break;
      for (const vm::Parameter* m : block->parameters())
        if (m != nullptr && isMember(m->access)) add(of(*m, offset + m->offset, m->name, depth + 1));
      break;
    }
    default:
      break;
  }
  return l;
}

}  // namespace kivo::dap
