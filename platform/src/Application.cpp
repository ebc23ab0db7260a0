#include <Pt/System/Application.h>

#include <Pt/System/MainLoop.h>

#include "MainLoopImpl.h"

#include <utility>

namespace Pt::System {

Application& Application::instance() {
  static Application application;
  return application;
}

Application::Application() : loop_(std::make_unique<MainLoop>()) {}
Application::~Application() = default;

MainLoop& Application::loop() { return *loop_; }
void Application::run() { loop_->run(); }
void Application::exit() { loop_->exit(); }

void Application::onCommitEvent(std::unique_ptr<Event> event) {
  MainLoopAccess::impl(*loop_).enqueue(std::move(event), {});
}

}  // namespace Pt::System
