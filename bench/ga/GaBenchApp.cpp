// The remote access benchmark's application: one program that does nothing,
// so that the measurements are the exchanges alone.
#include <kivo/native/Compiled.h>

KIVO_PROGRAM(Idle) {
  (void)frame;
  (void)ctx;
}
