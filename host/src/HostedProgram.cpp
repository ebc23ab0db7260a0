#include <kivo/host/HostedProgram.h>

#include <kivo/host/Controller.h>

#include <kivo/task/Task.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/VirtualMachine.h>

#include <exception>
#include <mutex>
#include <stdexcept>

namespace kivo::host {

HostedProgram::HostedProgram(Controller& controller, std::size_t index, std::string name)
    : controller_(controller), index_(index), name_(std::move(name)), body_([](HostedProgram& p) { p.execute(); }) {}

HostedProgram::~HostedProgram() {
  task_.reset();  // joins the thread before the machine and instance go
  machine_.reset();
  vm::VirtualMachine::unloadProgram(instance_);
}

void HostedProgram::setCycleBody(CycleBody body) {
  if (controller_.tasksStarted_) throw std::logic_error("setCycleBody: the tasks already run");
  body_ = std::move(body);
}

void HostedProgram::execute() { machine_->execute(); }

void HostedProgram::runCycle() {
  if (finished_.load(std::memory_order_relaxed)) return;
  std::string error;
  {
    std::lock_guard cycle(cycleLock_);
    if (controller_.paused_.load(std::memory_order_relaxed)) return;
    try {
      body_(*this);
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "unknown error";
    } catch (...) {
      error = "unknown exception";
    }
  }
  if (!error.empty()) {
    controller_.programFailed(*this, error);
    return;
  }
  const auto done = cycles_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto& limit = controller_.options().cycles;
  if (limit && done >= *limit) controller_.programFinished(*this);
}

}  // namespace kivo::host
