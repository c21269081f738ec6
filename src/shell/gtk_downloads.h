#pragma once
// The web view's downloads (the page's exports of decrypted files): written into the user's
// download folder under a safe new name with mode 0600, and reported to the page.

#include <functional>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace velmora {

struct DownloadOutcome {
  bool ok = false;
  std::string name;    // the saved file's name (success)
  std::string folder;  // the folder it was saved in (success)
  std::string error;   // why it failed (failure)
};

// `allowed_prefix`: only downloads whose address starts with it are accepted (the page's own
// in-memory objects); others are cancelled.
// First sweeps what exports of an earlier run that ended mid-way left in the download folder.
void attach_downloads(WebKitWebContext* web, std::string allowed_prefix, std::function<void(const DownloadOutcome&)> report);

// Stops every download still running and removes its staged part and reserved name (the program
// is ending).
void stop_downloads();

}  // namespace velmora
