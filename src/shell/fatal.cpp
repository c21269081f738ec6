/*
 * Prints the message with file and line on standard error, then throws FatalError.
 */
#include "shell/fatal.h"

#include <cstdio>

namespace velmora {

void fatal_error(const std::string& message, SourcePos pos) {
  std::fprintf(stderr, "fatal error at %s:%u: %s\n", pos.file, pos.line, message.c_str());
  std::fflush(stderr);
  throw FatalError(message);
}

}  // namespace velmora
