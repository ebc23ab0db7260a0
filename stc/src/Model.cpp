#include <kivo/stc/Model.h>

namespace kivo::stc {

std::string_view operatorSpelling(BinaryOp op) {
  switch (op) {
    case BinaryOp::Power: return "**";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    case BinaryOp::Mod: return "MOD";
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Lt: return "<";
    case BinaryOp::Gt: return ">";
    case BinaryOp::Le: return "<=";
    case BinaryOp::Ge: return ">=";
    case BinaryOp::Eq: return "=";
    case BinaryOp::Ne: return "<>";
    case BinaryOp::And: return "AND";
    case BinaryOp::Xor: return "XOR";
    case BinaryOp::Or: return "OR";
  }
  return "?";
}

std::string_view sectionKeyword(VarSection section) {
  switch (section) {
    case VarSection::Var: return "VAR";
    case VarSection::Input: return "VAR_INPUT";
    case VarSection::Output: return "VAR_OUTPUT";
    case VarSection::InOut: return "VAR_IN_OUT";
    case VarSection::Temp: return "VAR_TEMP";
    case VarSection::Global: return "VAR_GLOBAL";
    case VarSection::External: return "VAR_EXTERNAL";
    case VarSection::Result: return "result";
  }
  return "?";
}

const VarDecl* Pou::findVar(std::string_view n) const {
  for (const VarDeclPtr& v : vars) {
    if (sameName(v->name, n)) return v.get();
  }
  return nullptr;
}

const Action* Pou::findAction(std::string_view n) const {
  for (const Action* a : actions) {
    if (sameName(a->name, n)) return a;
  }
  return nullptr;
}

const Pou* Model::findPou(std::string_view n) const {
  for (const auto& p : pous) {
    if (sameName(p->name, n)) return p.get();
  }
  return nullptr;
}

const TypeDecl* Model::findType(std::string_view n) const {
  for (const auto& t : typeDecls) {
    if (sameName(t->name, n)) return t.get();
  }
  return nullptr;
}

const VarDecl* Model::findGlobal(std::string_view n) const {
  for (const auto& v : globals) {
    if (sameName(v->name, n)) return v.get();
  }
  for (const auto& c : configurations) {
    for (const auto& v : c->globals) {
      if (sameName(v->name, n)) return v.get();
    }
    for (const auto& r : c->resources) {
      for (const auto& v : r->globals) {
        if (sameName(v->name, n)) return v.get();
      }
    }
  }
  return nullptr;
}

}  // namespace kivo::stc
