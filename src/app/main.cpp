// Program entry. The window and its front end are not built yet: for now the program logs its
// start and exits.
#include "base/log.h"

int main() {
  kestrel::log::info("kestrel_lib", "Tarnwick SWF Converter starting...");
  kestrel::log::info("kestrel_lib", "No window is available in this build yet; exiting.");
  return 0;
}
