// Loading a large unit image (about 10 MB: many programs, deep structures,
// big arrays of globals) against the baseline of constructing the same
// Parameter and Variable objects, in the same containers, from values that
// were decoded beforehand. The ratio load / construct is the cost of
// reading and checking the stream.
#include <kivo/vm/Action.h>
#include <kivo/vm/Function.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Program.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>
#include <kivo/vm/VirtualMachine.h>

#include <kivo/imagegen/ImageWriter.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kivo::vm;
using namespace kivo::imagegen;

std::vector<DeclSpec> members(const std::string& prefix, int count, std::uint32_t& offset) {
  std::vector<DeclSpec> list;
  for (int m = 0; m < count; ++m) {
    list.push_back(scalar(prefix + std::to_string(m), m % 3 ? DataType::DINT : DataType::LREAL,
                          m % 3 ? 4 : 8, offset));
    offset += 8;
  }
  return list;
}

// A structure nested `depth` levels deep, `width` members per level.
DeclSpec deepStruct(const std::string& name, int depth, int width, std::uint32_t offset) {
  std::uint32_t inner = 0;
  std::vector<DeclSpec> list = members("m", width, inner);
  if (depth > 1) {
    list.push_back(deepStruct("sub", depth - 1, width, inner));
    inner += 8 * static_cast<std::uint32_t>(width * (depth - 1)) + 8;
  }
  return structure(name, inner, offset, std::move(list));
}

UnitSpec largeUnit() {
  UnitSpec u;
  u.name = "Large";
  u.align = 8;
  u.nativeLib = "liblarge.so";
  constexpr int kTypes = 200;
  for (int t = 0; t < kTypes; ++t) {
    DeclSpec type = deepStruct("T" + std::to_string(t), 6, 6, 0);
    type.members.push_back(array("samples", scalar("", DataType::INT, 2, 0), {{0, 99}}, 200, 400));
    type.members.push_back(enumeration("state", {"Idle", "Busy", "Fault"}, 4, 600));
    u.types.push_back(std::move(type));
  }
  PouSpec fb;
  fb.name = "Ctrl";
  fb.kind = 4;
  fb.frameSize = 256;
  std::uint32_t at = 0;
  fb.parameters = members("p", 30, at);
  for (std::size_t i = 0; i < fb.parameters.size(); ++i) {
    fb.parameters[i].access = static_cast<Access>(i % 12 + 1);
  }
  u.pous.push_back(fb);

  constexpr int kGlobals = 6000;
  std::uint32_t global = 0;
  for (int g = 0; g < kGlobals; ++g) {
    const std::string name = "g" + std::to_string(g);
    const std::uint32_t address = globalAddress(global);
    switch (g % 4) {
      case 0:
        u.globals.push_back(array(name, udt("", "T" + std::to_string(g % kTypes), 608, 0),
                                  {{0, 999}}, 608000, address, Access::Global));
        break;
      case 1:
        u.globals.push_back(deepStruct(name, 3, 8, address));
        u.globals.back().access = Access::Global;
        break;
      case 2:
        u.globals.push_back(fbInstance(name, "Ctrl", 256, address, Access::External));
        break;
      default:
        u.globals.push_back(scalar(name, DataType::LREAL, 8, address, Access::GlobalConstant));
    }
    global += 64;
  }
  u.globalMem = Bytes(global, 0);
  for (int g = 0; g < 500; ++g) {
    u.persistentGlobals.push_back(scalar("p" + std::to_string(g), DataType::UDINT, 4,
                                         persistentAddress(4 * static_cast<std::uint32_t>(g)),
                                         Access::GlobalPersistent));
  }
  u.globalMemPersist = Bytes(2000, 0);

  constexpr int kPrograms = 900;
  for (int p = 0; p < kPrograms; ++p) {
    PouSpec program;
    program.name = "Prog" + std::to_string(p);
    std::uint32_t offset = 0;
    program.parameters = members("v", 120, offset);
    program.parameters.push_back(deepStruct("state", 4, 5, offset));
    program.parameters.push_back(udt("cfg", "T" + std::to_string(p % kTypes), 608, offset + 400));
    program.frameSize = offset + 1024;
    program.staticImage = Bytes(512, 1);
    program.staticSection = Bytes(64, 2);
    program.entryCount = 4;
    u.pous.push_back(std::move(program));
    u.actions.push_back({"Prog" + std::to_string(p) + "_Init", {}});
  }
  return u;
}

// What a load produces, decoded beforehand: every declaration and variable
// as plain values with the position of its parent.
struct DecodedParameter {
  DataType type;
  Access access;
  std::string name, typeName, attribute;
  std::uint32_t size, offset;
  std::vector<Dimension> dimensions;
  std::vector<std::string> enumerators;
  long parent;  // index in the list, or -1 at the top
  int where;    // top level: 0 types, 1 globals, 2 + n parameters of callable n
};

struct DecodedVariable {
  DataType type;
  Access access;
  std::string name, attribute;
  unsigned offset, section, size, index;
  std::vector<Dimension> dimensions;
  long parent;     // -1 at the top
  bool persistent;  // top level: which global list
};

struct DecodedCallable {
  std::string name;
  std::uint32_t kind, frameSize;
  std::vector<unsigned char> staticImage, staticSection;
};

struct Decoded {
  std::string name;
  std::vector<DecodedParameter> parameters;
  std::vector<DecodedVariable> variables;
  std::vector<DecodedCallable> callables;
  std::vector<unsigned char> globalMem, globalMemPersist;
};

void decode(const Parameter& p, long parent, int where, Decoded& out) {
  out.parameters.push_back({p.type, p.access, p.name, p.typeName, p.attribute, p.size, p.offset,
                            p.dimensions, p.enumerators, parent, where});
  const long self = static_cast<long>(out.parameters.size()) - 1;
  for (const Parameter* m : p.members) decode(*m, self, where, out);
}

void decode(const Variable& v, long parent, bool persistent, Decoded& out) {
  out.variables.push_back({v.type(), v.access(), v.name(), v.attribute(), v.offset(),
                           v.memorySection(), v.size(), v.index(), v.dimensions(), parent,
                           persistent});
  const long self = static_cast<long>(out.variables.size()) - 1;
  for (const Variable* n : v.variables()) decode(*n, self, persistent, out);
}

Decoded decode(const Unit& unit) {
  Decoded d;
  d.name = unit.name();
  for (const auto& [name, p] : unit.types()) decode(*p, -1, 0, d);
  for (const auto& [name, p] : unit.global()) decode(*p, -1, 1, d);
  int n = 0;
  for (const auto& [name, c] : unit.callables()) {
    DecodedCallable callable{name, c->kind(), 0, {}, {}};
    if (const auto* f = dynamic_cast<const Function*>(c)) {
      callable.frameSize = f->frameSize();
      callable.staticSection.assign(f->staticSection(), f->staticSection() + f->staticSectionSize());
      for (const Parameter* p : f->parameters()) decode(*p, -1, 2 + n, d);
    }
    if (const auto* program = dynamic_cast<const Program*>(c)) {
      callable.staticImage.assign(program->staticImage(),
                                  program->staticImage() + program->staticImageSize());
    }
    d.callables.push_back(std::move(callable));
    ++n;
  }
  for (const Variable* v : unit.globalVars()) decode(*v, -1, false, d);
  for (const Variable* v : unit.globalVarsPersist()) decode(*v, -1, true, d);
  d.globalMem = unit.globalMem();
  d.globalMemPersist = unit.globalMemPersist();
  return d;
}

// The baseline: the same objects in the same containers, from decoded values.
Unit* construct(const Decoded& d) {
  auto* unit = new Unit(d.name.c_str(), 4);
  std::vector<Function*> functions;
  for (const DecodedCallable& c : d.callables) {
    Callable* callable = nullptr;
    Function* function = nullptr;
    if (c.kind == 2) {
      auto* program = new Program(c.name, c.frameSize);
      program->setStaticImage(c.staticImage);
      function = program;
    } else if (c.kind == 3) {
      callable = new Action(c.name);
    } else {
      function = new Function(c.name, c.kind, c.frameSize);
    }
    if (function) {
      function->setStaticSection(c.staticSection);
      callable = function;
    }
    functions.push_back(function);
    unit->callables().try_emplace(c.name, callable);
  }
  std::vector<Parameter*> made;
  made.reserve(d.parameters.size());
  for (const DecodedParameter& p : d.parameters) {
    auto* param = new Parameter(p.type, p.access, p.name, p.typeName, p.size, p.offset, p.attribute);
    param->dimensions = p.dimensions;
    param->enumerators = p.enumerators;
    made.push_back(param);
    if (p.parent >= 0) {
      made[static_cast<std::size_t>(p.parent)]->members.push_back(param);
    } else if (p.where == 0) {
      unit->types().try_emplace(param->name, param);
    } else if (p.where == 1) {
      unit->global().try_emplace(param->name, param);
    } else {
      functions[static_cast<std::size_t>(p.where - 2)]->parameters().push_back(param);
    }
  }
  std::vector<Variable*> vars;
  vars.reserve(d.variables.size());
  for (const DecodedVariable& v : d.variables) {
    auto* var = new Variable(v.type, v.access, v.name.c_str(), v.offset, v.section, v.size,
                             v.attribute.c_str());
    var->setIndex(v.index);
    var->dimensions() = v.dimensions;
    vars.push_back(var);
    if (v.parent >= 0) {
      Variable* parent = vars[static_cast<std::size_t>(v.parent)];
      var->setParent(parent);
      parent->variables().push_back(var);
    } else {
      (v.persistent ? unit->globalVarsPersist() : unit->globalVars()).push_back(var);
    }
  }
  unit->globalMem() = d.globalMem;
  unit->globalMemPersist() = d.globalMemPersist;
  return unit;
}

struct Fixture {
  std::string image;
  Decoded decoded;
  Fixture() : image(writeImage(largeUnit())) {
    std::istringstream in(image);
    Unit* unit = VirtualMachine::load(in, {}, true, false);
    decoded = decode(*unit);
    VirtualMachine::unload(unit);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void report(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["MB/s"] = benchmark::Counter(iterations * static_cast<double>(f.image.size()) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["decl/s"] = benchmark::Counter(
      iterations * static_cast<double>(f.decoded.parameters.size()), benchmark::Counter::kIsRate);
  state.counters["image_MB"] = static_cast<double>(f.image.size()) / 1e6;
  state.counters["declarations"] = static_cast<double>(f.decoded.parameters.size());
  state.counters["variables"] = static_cast<double>(f.decoded.variables.size());
}

void BM_LoadImage(benchmark::State& state) {
  const Fixture& f = fixture();
  // Copying the image into a stream is not part of loading it: one stream,
  // rewound for every load.
  std::istringstream in(f.image);
  for (auto _ : state) {
    state.PauseTiming();
    in.clear();
    in.seekg(0);
    state.ResumeTiming();
    Unit* unit = VirtualMachine::load(in, {}, true, false);
    benchmark::DoNotOptimize(unit);
    state.PauseTiming();
    VirtualMachine::unload(unit);
    state.ResumeTiming();
  }
  report(state);
}

void BM_ConstructBaseline(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    Unit* unit = construct(f.decoded);
    benchmark::DoNotOptimize(unit);
    state.PauseTiming();
    VirtualMachine::unload(unit);
    state.ResumeTiming();
  }
  report(state);
}

// Both in turn, each load right after its construction, so that the ratio
// of each pair sees the same machine; on a shared machine the median of
// these ratios is steadier than the ratio of two separate runs. The time
// reported is the load's.
void BM_LoadOverConstruct(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Fixture& f = fixture();
  std::istringstream in(f.image);
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto start = Clock::now();
    Unit* built = construct(f.decoded);
    const auto constructed = Clock::now();
    VirtualMachine::unload(built);
    in.clear();
    in.seekg(0);
    const auto loading = Clock::now();
    Unit* loaded = VirtualMachine::load(in, {}, true, false);
    const auto end = Clock::now();
    VirtualMachine::unload(loaded);
    const std::chrono::duration<double> load = end - loading;
    ratios.push_back(load / (constructed - start));
    state.SetIterationTime(load.count());
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["load/construct"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}

BENCHMARK(BM_ConstructBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadOverConstruct)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
