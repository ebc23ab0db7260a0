// Writes the seed corpus of the unit image fuzz target into the directory
// given as the only argument.
#include <kivo/imagegen/ImageWriter.h>
#include <kivo/imagegen/SampleUnit.h>

#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kivo::imagegen;
using kivo::vm::Access;
using kivo::vm::DataType;

UnitSpec minimal() {
  UnitSpec u;
  u.name = "Empty";
  return u;
}

// Declarations nested as deep as the loader accepts.
UnitSpec deep() {
  UnitSpec u;
  u.name = "Deep";
  DeclSpec d = scalar("leaf", DataType::BYTE, 1, 0);
  for (int i = 1; i < 64; ++i) d = structure("s" + std::to_string(i), 1, 0, {d});
  u.types.push_back(d);
  u.globals.push_back(udt("g", d.name, 1, globalAddress(0), Access::Global));
  u.globalMem = {0};
  return u;
}

// Types that refer to one another, and programs that use them.
UnitSpec crossReferences() {
  UnitSpec u = sampleUnit();
  u.name = "Cross";
  u.types.push_back(structure("Pair", 16, 0,
                              {udt("a", "Point", 8, 0), udt("b", "Point", 8, 8)}));
  u.types.push_back(array("Pairs", udt("", "Pair", 16, 0), {{0, 99}}, 1600, 0));
  u.globals.push_back(udt("gPairs", "Pairs", 1600, globalAddress(40), Access::Global));
  u.globalMem.resize(1640);
  PouSpec runner;
  runner.name = "Runner";
  runner.frameSize = 32;
  runner.parameters = {fbInstance("fb", "Timer", 16, 0, Access::Local),
                       udt("p", "Pair", 16, 16, Access::InOut)};
  runner.staticImage = Bytes(8, 1);
  u.pous.push_back(runner);
  u.actions.push_back({"Runner", {}});  // dropped: the POU keeps the name
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  UnitSpec oldRevision = sampleUnit();
  oldRevision.revision = 7;
  const std::vector<std::pair<std::string, UnitSpec>> seeds = {
      {"sample", sampleUnit()},     {"minimal", minimal()},         {"deep", deep()},
      {"cross", crossReferences()}, {"revision7", oldRevision},
  };
  for (const auto& [name, spec] : seeds) {
    std::ofstream out(std::string(argv[1]) + "/" + name + ".img", std::ios::binary);
    writeImage(spec, out);
    out.close();
    if (!out) {
      std::cerr << "cannot write seed " << name << '\n';
      return 1;
    }
  }
  return 0;
}
