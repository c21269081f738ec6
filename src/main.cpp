// Velmora Desktop: one window showing the packaged page, its native commands and the
// focus-loss lock. The program reads no command-line arguments.

#include "app/startup.h"

int main() { return velmora::process_entry(velmora::program_steps()); }
