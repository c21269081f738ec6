// Every download lands first in a private staging folder (mode 0700) inside the download folder,
// so that no other user can read the file while it is written whatever mode the web process
// gives it; at the end it gets mode 0600 and is renamed onto a name reserved beforehand with an
// exclusive create, so an existing file is never replaced. What an export that never ended left
// behind is swept at start-up, and the downloads still running stop when the program ends.

#include "shell/gtk_downloads.h"

#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "shell/download_names.h"
#include "shell/export_staging.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

struct Downloads {
  std::string allowed_prefix;
  std::function<void(const DownloadOutcome&)> report;
  std::set<WebKitDownload*> running;
};

// The program's one download handling, kept so that its downloads can be stopped at the end.
Downloads* g_downloads = nullptr;

// One running download: where it is staged and which final name it has reserved.
struct Transfer {
  Downloads* owner = nullptr;
  std::optional<ExportStaging> staging;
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
    if (staging) staging->remove();
    staging.reset();
    if (!final_path.empty()) fs::remove(final_path, ec);
    final_path.clear();
  }
};

Transfer* transfer_of(WebKitDownload* download) {
  return static_cast<Transfer*>(g_object_get_data(G_OBJECT(download), "velmora-transfer"));
}

void fail(WebKitDownload* download, Transfer* t, const std::string& why) {
  t->failed = true;
  t->discard();
  t->report({false, {}, {}, why});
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
  auto staging = ExportStaging::create(dir.value());
  if (!staging) {
    fail(download, t, staging.error());
    return TRUE;
  }
  t->staging.emplace(std::move(staging.value()));
  auto reserved = reserve_download_file(dir.value(), safe_download_name(suggested ? suggested : ""));
  if (!reserved) {
    fail(download, t, reserved.error());
    return TRUE;
  }
  t->final_path = reserved.value();
  if (auto noted = t->staging->note_reserved(t->final_path); !noted) {
    fail(download, t, noted.error());
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  const fs::path part = t->staging->part();
  gchar* uri = g_filename_to_uri(part.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri ? uri : part.c_str());
  g_free(uri);
  return TRUE;
}

// The part still to come, when the size is known.
std::optional<std::uint64_t> remaining_bytes(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  std::uint64_t total = response ? webkit_uri_response_get_content_length(response) : 0;
  std::uint64_t received = webkit_download_get_received_data_length(download);
  if (total == 0 || received > total) return std::nullopt;
  return total - received;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  Transfer* t = transfer_of(download);
  if (!t || t->failed) return;
  t->failed = true;
  // Read before the part is removed, which gives its room back.
  std::string why = t->final_path.empty() ? std::string(error && error->message ? error->message : "Download failed")
                                           : download_failure_text(error && error->message ? error->message : "", t->final_path.parent_path(),
                                                                   remaining_bytes(download));
  t->discard();
  t->report({false, {}, {}, why});
}

void on_finished(WebKitDownload* download, gpointer) {
  Transfer* t = transfer_of(download);
  if (!t || t->failed) return;
  std::error_code ec;
  const fs::path part = t->staging ? t->staging->part() : fs::path();
  if (part.empty() || !fs::exists(part, ec)) {
    t->failed = true;
    t->discard();
    t->report({false, {}, {}, "Download failed: nothing was written"});
    return;
  }
  ::chmod(part.c_str(), 0600);
  if (::rename(part.c_str(), t->final_path.c_str()) != 0) {
    std::string why = t->final_path.string() + ": " + std::strerror(errno);
    t->failed = true;
    t->discard();
    t->report({false, {}, {}, why});
    return;
  }
  fs::path saved = t->final_path;
  t->final_path.clear();
  t->staging.reset();
  t->report({true, saved.filename().string(), saved.parent_path().string(), {}});
}

void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* downloads = static_cast<Downloads*>(data);
  auto* t = new Transfer{downloads};
  downloads->running.insert(download);
  g_object_set_data_full(G_OBJECT(download), "velmora-transfer", t, [](gpointer p) {
    auto* transfer = static_cast<Transfer*>(p);
    transfer->discard();
    delete transfer;
  });
  g_object_weak_ref(G_OBJECT(download), [](gpointer data, GObject* gone) {
    static_cast<Downloads*>(data)->running.erase(reinterpret_cast<WebKitDownload*>(gone));
  }, downloads);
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
  // What an export of an earlier run left, when that run ended before its export did.
  if (auto dir = user_download_dir()) sweep_stale_exports(dir.value());
  // Lives as long as the web context, which lives as long as the process.
  g_downloads = new Downloads{std::move(allowed_prefix), std::move(report), {}};
  g_signal_connect(web, "download-started", G_CALLBACK(on_started), g_downloads);
}

void stop_downloads() {
  if (!g_downloads) return;
  // Copied: cancelling may end a download, which leaves the set.
  std::set<WebKitDownload*> running = g_downloads->running;
  for (WebKitDownload* download : running) {
    if (Transfer* t = transfer_of(download)) {
      t->failed = true;
      t->discard();
    }
    webkit_download_cancel(download);
  }
}

}  // namespace velmora
