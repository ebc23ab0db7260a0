// Loaded by the Library tests.
extern "C" __attribute__((visibility("default"))) int kivoPtTestAnswer() { return 42; }
