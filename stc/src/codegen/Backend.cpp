#include <kivo/stc/Backend.h>

#include "codegen/CppGenerator.h"
#include "layout/Layout.h"

#include <kivo/imagegen/ImageWriter.h>
#include <kivo/stc/Model.h>
#include <kivo/stc/SourceManager.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <stdexcept>

namespace kivo::stc {

namespace {

using imagegen::DeclSpec;
using layout::Layout;
using vm::Access;
using vm::DataType;

DataType dataType(const Type* t) {
  switch (t->kind) {
    case TypeKind::Bool: return DataType::BOOL;
    case TypeKind::SInt: return DataType::SINT;
    case TypeKind::Int: return DataType::INT;
    case TypeKind::DInt: return DataType::DINT;
    case TypeKind::LInt: return DataType::LINT;
    case TypeKind::USInt: return DataType::USINT;
    case TypeKind::UInt: return DataType::UINT;
    case TypeKind::UDInt: return DataType::UDINT;
    case TypeKind::ULInt: return DataType::ULINT;
    case TypeKind::Byte: return DataType::BYTE;
    case TypeKind::Word: return DataType::WORD;
    case TypeKind::DWord: return DataType::DWORD;
    case TypeKind::LWord: return DataType::LWORD;
    case TypeKind::Real: return DataType::REAL;
    case TypeKind::LReal: return DataType::LREAL;
    case TypeKind::Time: return DataType::TIME;
    case TypeKind::Date: return DataType::DATE;
    case TypeKind::TimeOfDay: return DataType::TIME_OF_DAY;
    case TypeKind::DateAndTime: return DataType::DATE_AND_TIME;
    case TypeKind::String: return DataType::STRING;
    case TypeKind::WString: return DataType::WSTRING;
    case TypeKind::Enum: return DataType::ENUM;
    case TypeKind::Subrange: return dataType(t->base);
    case TypeKind::Array: return DataType::ARRAY;
    case TypeKind::Struct: return t->name.empty() ? DataType::STRUCT : DataType::UDT;
    case TypeKind::FunctionBlock: return DataType::FB;
    default: throw std::invalid_argument("type " + t->displayName() + " has no image form");
  }
}

class UnitBuilder {
 public:
  UnitBuilder(const Model& m, Layout& layout) : m_(m), layout_(layout) {}

  DeclSpec decl(const std::string& name, const Type* t, Access access, std::uint32_t offset) {
    DeclSpec d;
    d.name = name;
    d.type = dataType(t);
    d.access = access;
    d.size = layout_.of(t).size;
    d.offset = offset;
    switch (t->kind) {
      case TypeKind::Struct:
        if (t->name.empty()) {
          d.members = members(t);
        } else {
          d.typeName = t->name;
          requireType(t);
        }
        break;
      case TypeKind::Array: {
        d.members.push_back(decl("", t->element, access, 0));
        for (const ArrayDimension& dim : t->dimensions) {
          d.dimensions.push_back({static_cast<std::int32_t>(dim.lower), static_cast<std::int32_t>(dim.upper)});
        }
        break;
      }
      case TypeKind::Enum:
        for (const Enumerator& e : t->enumerators) d.enumerators.push_back({e.name, static_cast<std::uint32_t>(e.value)});
        break;
      case TypeKind::FunctionBlock: d.typeName = t->pou->name; break;
      default: break;
    }
    return d;
  }

  std::vector<DeclSpec> members(const Type* t) {
    std::vector<DeclSpec> out;
    for (std::size_t i = 0; i < t->members.size(); ++i) {
      out.push_back(decl(t->members[i].name, t->members[i].type, Access::Local, layout_.memberOffset(t, i)));
    }
    return out;
  }

  void requireType(const Type* t) {
    if (!declared_.insert(t).second) return;
    DeclSpec d;
    d.name = t->name;
    d.type = DataType::STRUCT;
    d.size = layout_.of(t).size;
    d.members = members(t);
    types_.push_back(std::move(d));
  }

  std::vector<DeclSpec> takeTypes() { return std::move(types_); }

 private:
  const Model& m_;
  Layout& layout_;
  std::set<const Type*> declared_;
  std::vector<DeclSpec> types_;
};

std::vector<const VarDecl*> allGlobals(const Model& m) {
  std::vector<const VarDecl*> out;
  for (const auto& g : m.globals) out.push_back(g.get());
  for (const auto& c : m.configurations) {
    for (const auto& g : c->globals) out.push_back(g.get());
    for (const auto& r : c->resources) {
      for (const auto& g : r->globals) out.push_back(g.get());
    }
  }
  return out;
}

Access programAccess(const VarDecl& v) {
  if (v.constant) return Access::Constant;
  return v.section == VarSection::Output ? Access::Output : Access::Local;
}

Access instanceAccess(const VarDecl& v) {
  switch (v.section) {
    case VarSection::Input: return Access::Input;
    case VarSection::Output: return Access::Output;
    default: return Access::Local;
  }
}

bool storedInProgram(const VarDecl& v) {
  return v.section == VarSection::Var || v.section == VarSection::Input || v.section == VarSection::Output ||
         v.section == VarSection::InOut;
}

std::string timeLiteral(std::int64_t micros) {
  std::string s = "T#";
  if (micros < 0) {
    s += "-";
    micros = -micros;
  }
  const std::pair<std::int64_t, const char*> units[] = {{86400000000LL, "d"}, {3600000000LL, "h"}, {60000000LL, "m"},
                                                        {1000000LL, "s"},     {1000LL, "ms"},      {1, "us"}};
  bool any = false;
  for (const auto& [size, name] : units) {
    if (micros >= size) {
      s += std::to_string(micros / size) + name;
      micros %= size;
      any = true;
    }
  }
  return any ? s : s + "0s";
}

}  // namespace

Artifacts Backend::generate(const Model& model, const SourceManager& sources, const BackendOptions& options) {
  if (options.name.empty()) throw std::invalid_argument("the unit needs a name");
  Layout layout;
  UnitBuilder builder(model, layout);
  imagegen::UnitSpec unit;
  unit.name = options.name;
  unit.align = 8;
  unit.nativeLib = "lib" + options.name + ".so";
  unit.debug = options.debug;

  // Globals: the plain ones in the global memory, retained ones in the
  // persistent global memory that --persist keeps.
  std::uint32_t plainSize = 0, persistentSize = 0;
  std::map<const VarDecl*, std::uint32_t> offsets;
  const std::vector<const VarDecl*> globals = allGlobals(model);
  for (const VarDecl* g : globals) {
    const layout::Placement p = layout.of(g->type);
    std::uint32_t& size = g->retain || g->persistent ? persistentSize : plainSize;
    size = Layout::alignUp(size, p.align);
    offsets[g] = size;
    size += p.size;
  }
  std::string plain(plainSize, '\0'), persistent(persistentSize, '\0');
  for (const VarDecl* g : globals) {
    const bool retained = g->retain || g->persistent;
    codegen::writeInitial(layout, retained ? persistent : plain, offsets[g], g->type, g->initial);
    DeclSpec d = builder.decl(g->name, g->type,
                              retained ? Access::GlobalPersistent : g->constant ? Access::GlobalConstant : Access::Global,
                              retained ? imagegen::persistentAddress(offsets[g]) : imagegen::globalAddress(offsets[g]));
    (retained ? unit.persistentGlobals : unit.globals).push_back(std::move(d));
  }
  unit.globalMem.assign(plain.begin(), plain.end());
  unit.globalMemPersist.assign(persistent.begin(), persistent.end());

  nlohmann::json located = nlohmann::json::array();
  auto locate = [&](const std::string& path, const VarDecl& v) {
    if (v.location) located.push_back({{"path", path}, {"location", v.location->text}, {"type", v.type->displayName()}});
  };
  for (const VarDecl* g : globals) locate("." + g->name, *g);

  for (const auto& p : model.pous) {
    imagegen::PouSpec pou;
    pou.name = p->name;
    if (p->kind == PouKind::Program) {
      pou.kind = 2;
      std::string image;
      std::uint32_t slot = 0;
      for (const auto& v : p->vars) {
        if (!storedInProgram(*v)) continue;
        pou.parameters.push_back(builder.decl(v->name, v->type, programAccess(*v), 8 * slot++));
        const std::uint32_t at = static_cast<std::uint32_t>(image.size());
        image.resize(at + Layout::alignUp(layout.of(v->type).size, unit.align), '\0');
        codegen::writeInitial(layout, image, at, v->type, v->initial);
        locate(p->name + "." + v->name, *v);
      }
      pou.frameSize = 8 * slot;
      pou.staticImage.assign(image.begin(), image.end());
    } else if (p->kind == PouKind::FunctionBlock) {
      pou.kind = 1;
      pou.frameSize = 8;  // the instance's address
      for (const layout::InstanceMember& m : layout.instance(*p)) {
        if (m.var->section == VarSection::InOut) continue;  // a pointer into the caller's memory
        pou.parameters.push_back(builder.decl(m.var->name, m.var->type, instanceAccess(*m.var), m.offset));
      }
    } else {
      pou.kind = 4;
    }
    unit.pous.push_back(std::move(pou));
    for (const Action* a : p->actions) unit.actions.push_back({p->name + "." + a->name, {}});
  }
  unit.types = builder.takeTypes();

  Artifacts out;
  out.nativeLib = unit.nativeLib;
  out.unitImage = imagegen::writeImage(unit);
  codegen::CppOptions cpp;
  cpp.debug = options.debug;
  cpp.fileName = options.name + ".cpp";
  out.nativeSource = codegen::generateCpp(model, sources, layout, cpp);

  // The manifest: what the image cannot hold.
  nlohmann::json manifest;
  manifest["unit"] = options.name;
  manifest["image"] = options.name + ".kvu";
  manifest["nativeImage"] = unit.nativeLib;
  manifest["debug"] = options.debug;
  nlohmann::json programs = nlohmann::json::array();
  for (const auto& p : model.pous) {
    if (p->kind == PouKind::Program) programs.push_back(p->name);
  }
  manifest["programs"] = programs;
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& c : model.configurations) {
    for (const auto& r : c->resources) {
      for (const auto& t : r->tasks) {
        nlohmann::json task{{"name", t->name}, {"configuration", c->name}, {"resource", r->name},
                            {"priority", t->priority}};
        if (t->intervalMicros) {
          task["interval"] = timeLiteral(*t->intervalMicros);
          task["intervalMicros"] = *t->intervalMicros;
        }
        nlohmann::json instances = nlohmann::json::array();
        for (const auto& pi : r->programs) {
          if (pi->task == t.get() && pi->program) instances.push_back({{"instance", pi->name}, {"program", pi->program->name}});
        }
        task["programs"] = instances;
        tasks.push_back(task);
      }
      nlohmann::json untasked = nlohmann::json::array();
      for (const auto& pi : r->programs) {
        if (!pi->task && pi->program) untasked.push_back({{"instance", pi->name}, {"program", pi->program->name}});
      }
      if (!untasked.empty()) tasks.push_back({{"name", ""}, {"configuration", c->name}, {"resource", r->name}, {"programs", untasked}});
    }
  }
  manifest["tasks"] = tasks;
  manifest["locatedVariables"] = located;
  nlohmann::json map = nlohmann::json::array();
  auto lines = [&](const StmtList& body, auto& self, std::set<std::uint32_t>& into) -> void {
    for (const StmtPtr& s : body) {
      if (s->kind != StmtKind::Empty) into.insert(sources.lineColumn(s->range.begin).line);
      if (auto* i = s->as<IfStmt>()) {
        for (const auto& b : i->branches) self(b.body, self, into);
        self(i->elseBody, self, into);
      } else if (auto* cs = s->as<CaseStmt>()) {
        for (const auto& cl : cs->clauses) self(cl.body, self, into);
        self(cs->elseBody, self, into);
      } else if (auto* f = s->as<ForStmt>()) {
        self(f->body, self, into);
      } else if (auto* w = s->as<WhileStmt>()) {
        self(w->body, self, into);
      } else if (auto* rp = s->as<RepeatStmt>()) {
        self(rp->body, self, into);
      }
    }
  };
  auto mapEntry = [&](const std::string& name, SourceRange where, const StmtList& body) {
    std::set<std::uint32_t> statementLines;
    lines(body, lines, statementLines);
    map.push_back({{"file", sources.file(where.begin.file).name()},
                   {"pou", name},
                   {"line", sources.lineColumn(where.begin).line},
                   {"statementLines", statementLines}});
  };
  for (const auto& p : model.pous) {
    mapEntry(p->name, p->range, p->body);
    for (const Action* a : p->actions) mapEntry(p->name + "." + a->name, a->range, a->body);
  }
  manifest["sourceMap"] = map;
  out.manifest = manifest.dump(2) + "\n";
  return out;
}

}  // namespace kivo::stc
