#pragma once
// Where a download goes and how its end is announced: the rules alone, without GTK or WebKit,
// so they are tested without a display. downloads.cpp applies them to the web view's downloads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifications/notifications.hpp"

namespace zelto {

// The user's Downloads folder, else the home directory, else the empty path (names then
// resolve against the working directory).
std::filesystem::path download_folder(const std::optional<std::filesystem::path>& downloads,
                                      const std::optional<std::filesystem::path>& home);
// The same from the user-directories file and the environment, read now.
std::filesystem::path download_folder();

// The last component of the proposed destination when there is one; else the last segment
// of the URL's path as written there (percent-escapes kept); else "download". "." and ".."
// are no file names: they would name a folder, never a file inside D.
std::string download_name(std::string_view proposed, std::string_view url);

// "report.pdf" → report + .pdf, "archive.tar.gz" → archive.tar + .gz, ".bashrc" → .bashrc + "".
struct NameParts {
  std::string stem;
  std::string extension;  // with its "."; empty when none
  bool operator==(const NameParts&) const = default;
};
NameParts split_download_name(std::string_view name);

// folder/name when nothing is there yet, else the first free "stem (n)extension", n = 1, 2, …
// A dangling symbolic link counts as free: it is followed, as the writer would.
std::filesystem::path unique_download_path(const std::filesystem::path& folder, const std::string& name);

// The notification of a finished download: "Saved: x.bin" / "Download failed: x.bin", with the
// "Open folder" action only for a saved file that has a folder. None without a saved path.
struct DownloadNotice {
  std::string body;
  std::vector<NotificationAction> actions;
  std::optional<std::string> folder;
};
std::optional<DownloadNotice> download_notice(const std::optional<std::filesystem::path>& saved, bool success,
                                              bool french);

}  // namespace zelto
