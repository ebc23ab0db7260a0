#include <kivo/imagegen/SampleUnit.h>

namespace kivo::imagegen {

UnitSpec sampleUnit() {
  using vm::Access;
  using vm::DataType;
  UnitSpec u;
  u.name = "Plant";
  u.align = 8;
  u.nativeLib = "libplant.so";
  u.debug = false;
  u.memProtection = true;

  DeclSpec point = structure("Point", 8, 0,
                             {scalar("x", DataType::DINT, 4, 0), scalar("y", DataType::DINT, 4, 4)});
  point.attribute = "pragma";
  point.extension = {1, 2, 3};
  u.types.push_back(point);
  u.types.push_back(array("Path", udt("", "Point", 8, 0), {{0, 9}, {-1, 1}}, 240, 0));
  u.types.push_back(enumeration("Mode", {"Off", "Auto", "Manual"}, 4, 0));
  u.types.push_back(scalar("Speed", DataType::REAL, 4, 0));

  u.globals.push_back(scalar("gCount", DataType::DINT, 4, globalAddress(0), Access::Global));
  u.globals.push_back(udt("gPoint", "Point", 8, globalAddress(8), Access::Global));
  u.globals.push_back(structure("gLimits", 4, globalAddress(16),
                                {scalar("lo", DataType::INT, 2, 0), scalar("hi", DataType::INT, 2, 2)},
                                Access::GlobalConstant));
  u.globals.push_back(fbInstance("gTimer", "Timer", 16, globalAddress(24), Access::External));
  u.globalMem = Bytes(40, 0);
  u.globalMem[0] = 0x2A;

  u.persistentGlobals.push_back(
      array("pLog", scalar("", DataType::LREAL, 8, 0), {{1, 4}}, 32, persistentAddress(0),
            Access::GlobalPersistent));
  u.persistentGlobals.push_back(
      enumeration("pMode", {"A", "B"}, 4, persistentAddress(32), Access::GlobalPersistent));
  u.globalMemPersist = Bytes(36, 0x55);

  PouSpec timer;
  timer.name = "Timer";
  timer.kind = 4;
  timer.frameSize = 16;
  timer.parameters = {scalar("IN", DataType::BOOL, 1, 0, Access::Input),
                      scalar("Q", DataType::BOOL, 1, 1, Access::Output),
                      scalar("tmp", DataType::DINT, 4, 4, Access::Temp),
                      scalar("ET", DataType::TIME, 8, 8, Access::Local)};
  timer.staticSection = {9, 8, 7};
  timer.skippedBlock = {0xEE, 0xEE};

  PouSpec main;
  main.name = "Main";
  main.kind = 2;
  main.frameSize = 64;
  main.parameters = {scalar("start", DataType::BOOL, 1, 0, Access::Input),
                     fbInstance("t1", "Timer", 16, 8, Access::Local),
                     udt("where", "Path", 240, 24, Access::Local),
                     scalar("scratch", DataType::LINT, 8, 32, Access::Temp)};
  main.staticImage = Bytes(12, 0xA5);
  main.staticSection = {1, 2, 3, 4};
  main.entryCount = 2;

  PouSpec helper;
  helper.name = "Clamp";
  helper.kind = 1;
  helper.frameSize = 12;
  helper.parameters = {scalar("v", DataType::REAL, 4, 0, Access::Input)};
  helper.entryCount = 1;

  u.pous = {timer, main, helper};
  u.actions = {{"Main_Reset", {0x10, 0x20}}, {"Timer_Clear", {}}};
  return u;
}

}  // namespace kivo::imagegen
