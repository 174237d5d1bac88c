#pragma once
// The downloads of window "main": where each file goes (a save dialog when the user asked for
// one, else a free name in the Downloads folder) and a notification when it has ended.
// Main thread.

#include <filesystem>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace zelto {

// Hooks the downloads that `view` starts to on_download.
void attach_downloads(App& app, WebKitWebView* view);

// A download asks for its destination: the web view proposes one, the hook may change it.
struct DownloadRequested {
  std::string url;
  std::filesystem::path destination;
  bool overwrite = false;  // set when the user confirmed replacing an existing file
  std::string name;        // the file name the user asked for, which a failure notice gives
};
// True: download to `destination`; false: cancel the download.
bool on_download(App& app, DownloadRequested& download);

// A download has ended, saved to `path` when it got that far.
struct DownloadFinished {
  std::string url;
  std::optional<std::filesystem::path> path;
  bool success = false;
  std::string name;  // as asked for; empty when unknown
};
bool on_download(App& app, const DownloadFinished& download);

}  // namespace zelto
