// A stand-in for a compiled application's native image: one program entry
// point, named after the program.
namespace kivo::vm {
class Context;
}

extern "C" __attribute__((visibility("default"))) void Main(unsigned char* frame,
                                                            kivo::vm::Context* /*context*/) {
  if (frame != nullptr) ++frame[0];
}
