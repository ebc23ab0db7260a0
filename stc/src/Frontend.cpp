#include <kivo/stc/Frontend.h>

#include "StandardLibrary.h"
#include "sema/Checker.h"
#include "syntax/Parser.h"

#include <kivo/stc/Diagnostics.h>
#include <kivo/stc/Model.h>
#include <kivo/stc/SourceManager.h>

#include <algorithm>
#include <set>
#include <string>

namespace kivo::stc {

namespace {

void typesUsed(const Type* t, std::set<const Pou*>& out) {
  if (!t) return;
  if (t->kind == TypeKind::FunctionBlock && t->pou) out.insert(t->pou);
  if (t->kind == TypeKind::Array) typesUsed(t->element, out);
  if (t->kind == TypeKind::Struct) {
    for (const StructMember& m : t->members) typesUsed(m.type, out);
  }
}

/// Drops the library POUs that no POU of the application reaches through its
/// variables' types, so that only what is used is laid out and generated.
void pruneLibrary(Model& model, const std::set<const Pou*>& library) {
  std::set<const Pou*> used;
  std::vector<const Pou*> work;
  for (const auto& p : model.pous) {
    if (!library.count(p.get())) work.push_back(p.get());
  }
  auto visitVars = [&](const std::vector<VarDeclPtr>& vars) {
    for (const auto& v : vars) {
      std::set<const Pou*> found;
      typesUsed(v->type, found);
      for (const Pou* f : found) {
        if (used.insert(f).second) work.push_back(f);
      }
    }
  };
  visitVars(model.globals);
  for (const auto& c : model.configurations) {
    visitVars(c->globals);
    for (const auto& r : c->resources) visitVars(r->globals);
  }
  for (const auto& t : model.typeDecls) {
    std::set<const Pou*> found;
    typesUsed(t->type, found);
    for (const Pou* f : found) {
      if (used.insert(f).second) work.push_back(f);
    }
  }
  while (!work.empty()) {
    const Pou* p = work.back();
    work.pop_back();
    visitVars(p->vars);
  }
  std::erase_if(model.pous, [&](const auto& p) { return library.count(p.get()) && !used.count(p.get()); });
}

}  // namespace

void Frontend::addStandardLibrary(SourceManager& sources) {
  for (const LibraryFile& f : standardLibraryFiles()) sources.addLibraryFile(std::string(f.name), std::string(f.text));
}

std::unique_ptr<Model> Frontend::check(const SourceManager& sources, Diagnostics& diagnostics) {
  auto model = std::make_unique<Model>();
  for (std::uint32_t i = 0; i < sources.fileCount(); ++i) {
    if (!sources.isLibrary(i)) syntax::parseFile(sources.file(i).text(), i, diagnostics, *model);
  }
  // Library POUs the application does not declare itself.
  std::set<const Pou*> library;
  for (std::uint32_t i = 0; i < sources.fileCount(); ++i) {
    if (!sources.isLibrary(i)) continue;
    Model scratch;
    syntax::parseFile(sources.file(i).text(), i, diagnostics, scratch);
    for (auto& p : scratch.pous) {
      if (model->findPou(p->name) || model->findType(p->name)) continue;
      library.insert(p.get());
      model->pous.push_back(std::move(p));
    }
  }
  sema::check(*model, diagnostics);
  if (!diagnostics.hasErrors()) pruneLibrary(*model, library);
  diagnostics.sortByLocation();
  return model;
}

}  // namespace kivo::stc
