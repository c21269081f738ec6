#pragma once
// Which script dialogs are the app's own page's, kept apart from GTK so it can be tested.

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The text of a script dialog the app's own page raised, without the launch's `mark` that the
// page's bridge puts before every dialog text of its main frame; nothing for any other dialog
// (a frame's own, a document's script in the PDF viewer). An empty mark matches nothing.
std::optional<std::string> own_dialog_text(std::string_view message, std::string_view mark);

}  // namespace velmora
