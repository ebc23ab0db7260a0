#include <kivo/stc/Backend.h>

#include "codegen/CppGenerator.h"
#include "layout/Layout.h"

#include <kivo/stc/Diagnostics.h>

#include <kivo/imagegen/ImageWriter.h>
#include <kivo/stc/Model.h>
#include <kivo/stc/SourceManager.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace kivo::stc {

namespace {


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

std::optional<Artifacts> Backend::generate(const Model& model, const SourceManager& sources, Diagnostics& diagnostics,
                                          const BackendOptions& options) {
  if (options.name.empty()) throw std::invalid_argument("the unit needs a name");
  for (const auto& p : model.pous) {
    if (p->kind != PouKind::Program) continue;
    for (const auto& v : p->vars) {
      if (v->section == VarSection::InOut) diagnostics.error(v->range, "a PROGRAM cannot have VAR_IN_OUT variables");
    }
  }
  const std::size_t before = diagnostics.errorCount();
  const layout::Layout layout = layout::layOut(model, diagnostics);
  if (diagnostics.errorCount() != before || diagnostics.hasErrors()) return std::nullopt;
  const std::string nativeLib = "lib" + options.name + ".so";
  const imagegen::UnitSpec unit = layout.unit(options.name, nativeLib, options.debug);
  const std::vector<const VarDecl*> globals = allGlobals(model);

  nlohmann::json located = nlohmann::json::array();
  auto locate = [&](const std::string& path, const VarDecl& v) {
    // The elementary type the memory holds: a subrange as its base, which
    // is what the image records and what a location's size is checked against.
    if (v.location)
      located.push_back({{"path", path}, {"location", v.location->text}, {"type", v.type->arithmetic()->displayName()}});
  };
  for (const VarDecl* g : globals) locate("." + g->name, *g);
  for (const auto& p : model.pous) {
    if (p->kind != PouKind::Program) continue;
    for (const auto& v : p->vars) locate(p->name + "." + v->name, *v);
  }

  Artifacts out;
  out.nativeLib = nativeLib;
  out.unitImage = imagegen::writeImage(unit);
  codegen::CppOptions cpp;
  cpp.debug = options.debug;
  cpp.fileName = options.name + ".cpp";
  out.nativeSource = codegen::generateCpp(model, sources, layout, cpp);

  // The manifest: what the image cannot hold.
  nlohmann::json manifest;
  manifest["unit"] = options.name;
  manifest["image"] = options.name + ".kvu";
  manifest["nativeImage"] = nativeLib;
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
        if (t->watchdogMicros) {
          task["watchdog"] = timeLiteral(*t->watchdogMicros);
          task["watchdogMicros"] = *t->watchdogMicros;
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
