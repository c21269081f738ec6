#pragma once
// Fatal errors: a message and its source position on standard error, then the stack of the
// current thread unwinds. Leaving the program's entry this way ends the process with code 101.

#include <source_location>
#include <stdexcept>
#include <string>

namespace velmora {

inline constexpr int kFatalExitCode = 101;

struct SourcePos {
  const char* file;
  unsigned line;
  static SourcePos here(std::source_location loc = std::source_location::current()) {
    return {loc.file_name(), static_cast<unsigned>(loc.line())};
  }
};

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes "fatal error at FILE:LINE: MESSAGE" to standard error and throws FatalError.
[[noreturn]] void fatal_error(const std::string& message, SourcePos pos = SourcePos::here());

}  // namespace velmora
