#pragma once
// The script the shell injects into the app's main frame before any page script runs; it
// defines window.__VELMORA_SHELL__ (see page_bridge.md).

#include <string>

namespace velmora {

// The script with the channel token and the dialog mark of this launch filled in.
std::string page_bridge_script(const std::string& token, const std::string& dialog_mark);

}  // namespace velmora
