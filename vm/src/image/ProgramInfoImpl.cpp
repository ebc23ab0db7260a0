#include "image/ProgramInfoImpl.h"

#include <kivo/vm/Access.h>
#include <kivo/vm/MemoryBudget.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Program.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>

#include "image/VariableBuilder.h"

#include <Pt/System/Path.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kivo::vm {

namespace {

bool isMemberAccess(Access access) {
  switch (access) {
    case Access::Input:
    case Access::Output:
    case Access::InOut:
    case Access::Local:
      return true;
    default:
      return false;
  }
}

bool isInstanceAccess(Access access) {
  return access != Access::Internal && access != Access::Temp && access != Access::TempConstant;
}

// The image names its native image by file name; it is opened from the
// directory of the unit's file and nowhere else.
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

ProgramInfoImpl::ProgramInfoImpl(Unit& unit, Program& program) : unit_(&unit), program_(&program) {
  try {
    buildVariables();
    buildInstanceVariables();
    layOut();
  } catch (...) {
    for (Variable* v : variables_) delete v;
    unit_->memoryBudget().release(charged_);
    throw;
  }
}

ProgramInfoImpl::~ProgramInfoImpl() {
  for (Variable* v : variables_) delete v;
  unit_->memoryBudget().release(charged_);
}

void ProgramInfoImpl::charge(std::uint64_t bytes, const std::string& what) {
  unit_->memoryBudget().charge(bytes, what + " of program '" + program_->name() + "'");
  charged_ += bytes;
}

void ProgramInfoImpl::buildVariables() {
  const bool withMembers = unit_->hasAllInfo() || unit_->debug();
  const auto& parameters = program_->parameters();
  // One builder for the whole program: its trees share one count and are
  // charged to the unit's memory budget as they grow.
  VariableBuilder builder(unit_, Variable::kMaxVariables, &unit_->memoryBudget(),
                          "the variables of program '" + program_->name() + "'");
  try {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      const Parameter* p = parameters[i];
      builder.build(p, variables_, p->offset, 0, nullptr, static_cast<unsigned>(i),
                    withMembers && isMemberAccess(p->access));
    }
  } catch (...) {
    charged_ += builder.charged();
    throw;
  }
  charged_ += builder.charged();
}

void ProgramInfoImpl::buildInstanceVariables() {
  unsigned running = 0;
  for (Variable* v : variables_) {
    v->setLinearOffset(running);
    running += v->size();
    if (isInstanceAccess(v->access())) instanceVariables_.push_back(v);
  }
}

void ProgramInfoImpl::layOut() {
  charge(std::uint64_t{variables_.size()} * sizeof(unsigned char*), "the variable addresses");
  addresses_.assign(variables_.size(), nullptr);
  const std::uint32_t frameSize = program_->frameSize();
  if (frameSize == 0) return;
  charge(frameSize, "the frame");
  frame_.assign(frameSize, 0);

  // Slots of the variables that live outside the frame, in list order, each
  // rounded up to the alignment (in 64 bits, so a huge size cannot wrap).
  const std::uint64_t align = std::max(1u, unit_->align());
  constexpr std::uint64_t kNoSlot = ~std::uint64_t{0};
  std::vector<std::uint64_t> slots(variables_.size(), kNoSlot);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < variables_.size(); ++i) {
    const Variable* v = variables_[i];
    if (Unit::isStackParameter(v->access())) {
      if (std::uint64_t{v->offset()} + v->size() <= frameSize) addresses_[i] = frame_.data() + v->offset();
      continue;
    }
    slots[i] = total;
    total += (std::uint64_t{v->size()} + align - 1) / align * align;
  }
  if (total == 0) return;

  charge(total, "the static block");
  staticBlock_.assign(total, 0);
  if (const unsigned char* image = program_->staticImage()) {
    std::memcpy(staticBlock_.data(), image,
                std::min<std::uint64_t>(program_->staticImageSize(), total));
  }
  for (std::size_t i = 0; i < variables_.size(); ++i) {
    if (slots[i] == kNoSlot) continue;
    const Variable* v = variables_[i];
    unsigned char* slot = staticBlock_.data() + slots[i];
    if (std::uint64_t{v->offset()} + sizeof slot > frameSize) continue;  // no room for the pointer
    std::memcpy(frame_.data() + v->offset(), &slot, sizeof slot);
    addresses_[i] = slot;
  }
}

std::string ProgramInfoImpl::name() const { return program_->name(); }

const unsigned char* ProgramInfoImpl::variableAddress(std::uint32_t k) const {
  return k < addresses_.size() ? addresses_[k] : nullptr;
}

unsigned char* ProgramInfoImpl::variableAddress(std::uint32_t k) {
  return k < addresses_.size() ? addresses_[k] : nullptr;
}

std::uint64_t ProgramInfoImpl::memorySize() const { return staticBlock_.size() + frame_.size(); }

bool ProgramInfoImpl::debug() const { return unit_->debug(); }

void ProgramInfoImpl::bind() {
  try {
    if (!isPlainFileName(unit_->nativeLib()))
      throw std::runtime_error("native image name '" + unit_->nativeLib() + "' is not a file name");
    const std::string directory = Pt::System::Path(unit_->file()).dirName().narrow();
    Pt::System::Path path(directory);
    path.append(Pt::System::Path(unit_->nativeLib()));
    library_.open(path);
    entry_ = library_.resolve(program_->name());
    if (entry_ == nullptr)
      throw std::runtime_error("program " + program_->name() + " not found in native image " + path.narrow());
  } catch (const std::exception& e) {
    entry_ = nullptr;
    library_.close();
    throw std::runtime_error(e.what());
  }
}

}  // namespace kivo::vm
