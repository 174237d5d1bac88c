#pragma once
// Where a download goes and how its end is announced: the rules alone, without GTK or WebKit,
// so they are tested without a display. downloads.cpp applies them to the web view's downloads.

#include <filesystem>
#include <optional>
#include <set>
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

// The longest name a download may take: the file system's 255 bytes less the suffix of the web
// view's temporary file beside it, "<name>.wkdownload".
inline constexpr std::size_t kMaxDownloadName = 255 - std::string_view(".wkdownload").size();

// `name` within kMaxDownloadName bytes: the stem cut at a UTF-8 boundary, the extension kept.
std::string fit_download_name(std::string_view name);

// folder/name when nothing is there yet, else the first free "stem (n)extension", n = 1, 2, …,
// each fitted as above. Anything at a name takes it, a dangling symbolic link too: the web view
// would fail on it and delete the link. `reserved` holds the absolute destinations of the
// downloads still running, whose files may not be there yet.
std::filesystem::path unique_download_path(const std::filesystem::path& folder, const std::string& name,
                                           const std::multiset<std::filesystem::path>& reserved = {});

// The notification of a finished download: "Saved: x.bin" / "Download failed: x.bin", with the
// "Open folder" action only for a saved file that has a folder. None without a saved path.
// A failure names `asked`, the name the user asked for, when there is one: the numbered or
// shortened name of a file that failed was never there.
struct DownloadNotice {
  std::string body;
  std::vector<NotificationAction> actions;
  std::optional<std::string> folder;
};
std::optional<DownloadNotice> download_notice(const std::optional<std::filesystem::path>& saved, bool success,
                                              bool french, std::string_view asked = {});

}  // namespace zelto
