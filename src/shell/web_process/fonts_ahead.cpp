// The system's font configuration, read ahead in the web process.

#include <fontconfig/fontconfig.h>

#include <thread>

#include "shell/web_process/parts.h"

namespace velmora {

// The web process reads the system's font configuration (about a hundred small files) on its main
// thread, on the way to the first page and after it has loaded its drawing libraries. Read now, it
// is ready by then; fontconfig keeps the first complete configuration when two threads load it at
// once, as GTK's own font setup does on a thread of its own.
void read_fonts_ahead() {
  std::thread([] { FcInit(); }).detach();
}

}  // namespace velmora
