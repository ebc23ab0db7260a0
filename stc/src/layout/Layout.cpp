#include "layout/Layout.h"

#include <stdexcept>

namespace kivo::stc::layout {

bool Layout::storedInInstance(const VarDecl& v) {
  switch (v.section) {
    case VarSection::Var:
    case VarSection::Input:
    case VarSection::Output:
    case VarSection::InOut: return true;
    default: return false;
  }
}

Placement Layout::of(const Type* t) {
  switch (t->kind) {
    case TypeKind::Bool:
    case TypeKind::SInt:
    case TypeKind::USInt:
    case TypeKind::Byte: return {1, 1};
    case TypeKind::Int:
    case TypeKind::UInt:
    case TypeKind::Word: return {2, 2};
    case TypeKind::DInt:
    case TypeKind::UDInt:
    case TypeKind::DWord:
    case TypeKind::Real: return {4, 4};
    case TypeKind::LInt:
    case TypeKind::ULInt:
    case TypeKind::LWord:
    case TypeKind::LReal:
    case TypeKind::Time:
    case TypeKind::Date:
    case TypeKind::TimeOfDay: return {8, 8};
    case TypeKind::DateAndTime: return {16, 8};
    case TypeKind::String: return {static_cast<std::uint32_t>(t->length + 1), 1};
    case TypeKind::WString: return {static_cast<std::uint32_t>(2 * (t->length + 1)), 2};
    case TypeKind::Enum: return t->base ? of(t->base) : Placement{2, 2};
    case TypeKind::Subrange: return of(t->base);
    case TypeKind::Array: {
      const Placement e = of(t->element);
      const std::uint64_t total = std::uint64_t{e.size} * t->elementCount();
      if (total > 0x7fffffffu) throw std::length_error("array " + t->displayName() + " is larger than 2 GiB");
      return {static_cast<std::uint32_t>(total), e.align};
    }
    case TypeKind::Struct: return structure(t).placement;
    case TypeKind::FunctionBlock: {
      instance(*t->pou);
      return instancePlacements_.at(t->pou);
    }
    default: throw std::logic_error("type " + t->displayName() + " has no storage");
  }
}

const Layout::StructLayout& Layout::structure(const Type* t) {
  auto it = structs_.find(t);
  if (it != structs_.end()) return it->second;
  StructLayout s;
  std::uint32_t offset = 0;
  for (const StructMember& m : t->members) {
    const Placement p = of(m.type);
    offset = alignUp(offset, p.align);
    s.offsets.push_back(offset);
    offset += p.size;
    if (p.align > s.placement.align) s.placement.align = p.align;
  }
  s.placement.size = alignUp(offset == 0 ? 1 : offset, s.placement.align);
  return structs_.emplace(t, std::move(s)).first->second;
}

std::uint32_t Layout::memberOffset(const Type* t, std::size_t i) { return structure(t).offsets.at(i); }

const std::vector<InstanceMember>& Layout::instance(const Pou& fb) {
  auto it = instances_.find(&fb);
  if (it != instances_.end()) return it->second;
  std::vector<InstanceMember> members;
  Placement whole;
  std::uint32_t offset = 0;
  for (const VarDeclPtr& v : fb.vars) {
    if (!storedInInstance(*v)) continue;
    const Placement p = v->section == VarSection::InOut ? Placement{8, 8} : of(v->type);
    offset = alignUp(offset, p.align);
    members.push_back({v.get(), offset, p.size});
    offset += p.size;
    if (p.align > whole.align) whole.align = p.align;
  }
  whole.size = alignUp(offset == 0 ? 1 : offset, whole.align);
  instancePlacements_[&fb] = whole;
  return instances_.emplace(&fb, std::move(members)).first->second;
}

}  // namespace kivo::stc::layout
