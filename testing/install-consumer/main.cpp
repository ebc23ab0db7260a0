// Uses a little of every installed library through its public headers only.
#include <Pt/DateTime.h>
#include <Pt/Signal.h>
#include <Pt/System/Logger.h>
#include <kivo/trans/TransferFunc.h>

#include <iostream>

int main() {
  Pt::Signal<int> signal;
  int got = 0;
  signal.connect([&](int v) { got = v; });
  signal.send(2451545);
  int y = 0;
  unsigned m = 0, d = 0;
  Pt::jul2greg(static_cast<unsigned>(got), y, m, d);
  if (y != 2000 || m != 1 || d != 1) {
    std::cerr << "unexpected date " << y << '-' << m << '-' << d << '\n';
    return 1;
  }
  const double num[] = {1.0};
  const double den[] = {1.0, 1.0};
  kivo::trans::TransferFunc lag(num, 1, den, 2);
  lag.restart(1.0);
  if (lag.y(1.0) != 0.5 || lag(1.0) != 0.75) {
    std::cerr << "unexpected transfer function output\n";
    return 1;
  }
  Pt::System::Logger::get("consumer").log(100, "installed package works");
  return 0;
}
