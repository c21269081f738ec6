// Every download lands first in a private staging folder (mode 0700) inside the download folder,
// so that no other user can read the file while it is written whatever mode the web process
// gives it; at the end it gets mode 0600 and is renamed onto a name reserved beforehand with an
// exclusive create, so an existing file is never replaced.

#include "shell/gtk_downloads.h"

#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "shell/download_names.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

struct Downloads {
  std::string allowed_prefix;
  std::function<void(const DownloadOutcome&)> report;
};

// One running download: where it is staged and which final name it has reserved.
struct Transfer {
  Downloads* owner = nullptr;
  fs::path staging_dir;
  fs::path staged;
  fs::path final_path;
  bool failed = false;
  bool reported = false;

  void report(DownloadOutcome outcome) {
    if (reported) return;
    reported = true;
    owner->report(outcome);
  }
  // Removes what is left of an unfinished transfer: the staged part and the reserved name.
  void discard() {
    std::error_code ec;
    if (!staged.empty()) fs::remove(staged, ec);
    if (!staging_dir.empty()) fs::remove_all(staging_dir, ec);
    if (!final_path.empty()) fs::remove(final_path, ec);
    staged.clear();
    staging_dir.clear();
    final_path.clear();
  }
};

Transfer* transfer_of(WebKitDownload* download) {
  return static_cast<Transfer*>(g_object_get_data(G_OBJECT(download), "velmora-transfer"));
}

void fail(WebKitDownload* download, Transfer* t, const std::string& why) {
  t->failed = true;
  t->discard();
  t->report({false, {}, why});
  webkit_download_cancel(download);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  Transfer* t = transfer_of(download);
  if (!t) return FALSE;
  auto dir = user_download_dir();
  if (!dir) {
    fail(download, t, dir.error());
    return TRUE;
  }
  std::error_code ec;
  if (!fs::exists(dir.value(), ec)) {
    fs::create_directories(dir.value(), ec);
    if (!ec) fs::permissions(dir.value(), fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (!fs::is_directory(dir.value(), ec)) {
    fail(download, t, "Cartella dei download non disponibile: " + dir.value().string());
    return TRUE;
  }
  std::string name = safe_download_name(suggested ? suggested : "");
  auto reserved = reserve_download_file(dir.value(), name);
  if (!reserved) {
    fail(download, t, reserved.error());
    return TRUE;
  }
  t->final_path = reserved.value();
  std::string pattern = (dir.value() / ".velmora-export-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    fail(download, t, pattern + ": " + std::strerror(errno));
    return TRUE;
  }
  t->staging_dir = pattern;
  t->staged = t->staging_dir / "part";
  webkit_download_set_allow_overwrite(download, FALSE);
  gchar* uri = g_filename_to_uri(t->staged.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri ? uri : t->staged.c_str());
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  Transfer* t = transfer_of(download);
  if (!t || t->failed) return;
  t->failed = true;
  t->discard();
  t->report({false, {}, error && error->message ? error->message : "Download failed"});
}

void on_finished(WebKitDownload* download, gpointer) {
  Transfer* t = transfer_of(download);
  if (!t || t->failed) return;
  std::error_code ec;
  if (t->staged.empty() || !fs::exists(t->staged, ec)) {
    t->failed = true;
    t->discard();
    t->report({false, {}, "Download failed: nothing was written"});
    return;
  }
  ::chmod(t->staged.c_str(), 0600);
  if (::rename(t->staged.c_str(), t->final_path.c_str()) != 0) {
    std::string why = t->final_path.string() + ": " + std::strerror(errno);
    t->failed = true;
    t->discard();
    t->report({false, {}, why});
    return;
  }
  std::string name = t->final_path.filename().string();
  t->staged.clear();
  t->final_path.clear();
  fs::remove_all(t->staging_dir, ec);
  t->staging_dir.clear();
  t->report({true, name, {}});
}

void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* downloads = static_cast<Downloads*>(data);
  auto* t = new Transfer{downloads};
  g_object_set_data_full(G_OBJECT(download), "velmora-transfer", t, [](gpointer p) {
    auto* transfer = static_cast<Transfer*>(p);
    transfer->discard();
    delete transfer;
  });
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !std::string_view(uri).starts_with(downloads->allowed_prefix)) {
    fail(download, t, "Download refused: only the app's own files can be saved");
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

void attach_downloads(WebKitWebContext* web, std::string allowed_prefix, std::function<void(const DownloadOutcome&)> report) {
  // Lives as long as the web context, which lives as long as the process.
  auto* downloads = new Downloads{std::move(allowed_prefix), std::move(report)};
  g_signal_connect(web, "download-started", G_CALLBACK(on_started), downloads);
}

}  // namespace velmora
