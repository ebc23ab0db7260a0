#pragma once

#include <Pt/Api.h>
#include <Pt/System/EventSink.h>

#include <memory>

namespace Pt::System {

class MainLoop;

/// The hosting application: one per process, reached through instance().
/// Its loop() takes the events that libraries commit to the application
/// (messages of compiled code, for example); the hosting process runs it
/// with run() on a thread of its choice. commitEvent() and exit() are safe
/// from any thread, as for MainLoop; events committed before run() wait
/// for it.
class KIVO_PT_API Application : public EventSink {
public:
  /// The process's application, created on first use.
  static Application& instance();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application() override;

  MainLoop& loop();
  /// Runs loop() on the calling thread until exit().
  void run();
  void exit();

protected:
  void onCommitEvent(std::unique_ptr<Event> event) override;

private:
  Application();
  std::unique_ptr<MainLoop> loop_;
};

}  // namespace Pt::System
