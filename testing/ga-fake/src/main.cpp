// A controller for trying out clients: serves the sample unit "Plant" (see
// SampleUnit.h) on 127.0.0.1, prints the port it listens on, and answers
// until killed, or with --once until its first client has gone.
#include <kivo/gafake/FakeController.h>
#include <kivo/imagegen/ImageWriter.h>
#include <kivo/imagegen/SampleUnit.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  const bool once = argc > 1 && std::strcmp(argv[1], "--once") == 0;
  // The memory sizes the sample unit's variables are laid out in.
  constexpr std::uint32_t kGlobalSize = 40, kPersistentSize = 40, kMainSize = 264;
  kivo::gafake::Simulator simulator(kivo::imagegen::writeImage(kivo::imagegen::sampleUnit()), {"Main"},
                                    "kivo-fake\t1.0");
  kivo::imagegen::UnitSpec unit = kivo::imagegen::sampleUnit();
  unit.globalMem.resize(kGlobalSize);
  unit.globalMemPersist.resize(kPersistentSize);
  simulator.setMemory(2147483647u, unit.globalMem);
  simulator.setMemory(3221225470u, unit.globalMemPersist);
  simulator.setMemory(0, kivo::gafake::Bytes(kMainSize, 0));
  kivo::gafake::FakeController controller(simulator.handler());
  std::printf("%u\n", static_cast<unsigned>(controller.port()));
  std::fflush(stdout);
  while (!once || controller.served() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}
