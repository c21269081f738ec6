/*
 * Strips the launch's mark from the front of a dialog text, refusing every text when the mark is
 * empty.
 */
#include "shell/dialog_mark.h"

namespace velmora {

std::optional<std::string> own_dialog_text(std::string_view message, std::string_view mark) {
  if (mark.empty() || !message.starts_with(mark)) return std::nullopt;
  return std::string(message.substr(mark.size()));
}

}  // namespace velmora
