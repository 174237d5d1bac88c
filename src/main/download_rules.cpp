/*
 * Picks the folder, name and free path of a download and words the notice of its end. Folder and
 * name fall back from the best source to a last resort; the path is then numbered until nothing
 * stands there. No file is created here.
 */
#include "main/download_rules.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/url.hpp"
#include "platform/xdg.hpp"
#include "proxy/text.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

bool is_file_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// Its status can be read, symbolic links followed.
bool is_taken(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

fs::path download_folder(const std::optional<fs::path>& downloads, const std::optional<fs::path>& home) {
  if (downloads) return *downloads;
  if (home) return *home;
  return {};
}

fs::path download_folder() { return download_folder(xdg::user_dir("DOWNLOAD"), xdg::home_dir()); }

std::string download_name(std::string_view proposed, std::string_view url) {
  const std::string last = utf8_lossy(fs::path(proposed).filename().native());
  if (is_file_name(last)) return last;
  // The leading slash guarantees that rfind finds one. "/files/report.pdf" gives "report.pdf";
  // "/files/" leaves an empty segment and ends at "download".
  if (const auto parsed = Url::parse(url); parsed && parsed->path().starts_with('/')) {
    const std::string& path = parsed->path();
    const std::string segment = path.substr(path.rfind('/') + 1);
    if (is_file_name(segment)) return segment;
  }
  return "download";
}

NameParts split_download_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

fs::path unique_download_path(const fs::path& folder, const std::string& name) {
  fs::path candidate = folder / name;
  const NameParts parts = split_download_name(name);
  // Each try starts from the original parts, so numbers do not pile up: with "a.txt" and "a
  // (1).txt" taken, the result is "a (2).txt".
  for (unsigned n = 1; is_taken(candidate); ++n)
    candidate = folder / fmt::format("{} ({}){}", parts.stem, n, parts.extension);
  return candidate;
}

std::optional<DownloadNotice> download_notice(const std::optional<fs::path>& saved, bool success, bool french) {
  if (!saved) return std::nullopt;
  const char* label = success ? (french ? "Enregistré :" : "Saved:")
                              : (french ? "Échec du téléchargement :" : "Download failed:");
  DownloadNotice notice;
  notice.body = fmt::format("{} {}", label, utf8_lossy(saved->filename().native()));
  if (saved->has_parent_path()) notice.folder = utf8_lossy(saved->parent_path().native());
  // A failed download keeps its folder in the notice but gets no button. The id "default" is the
  // one on_download_notification_action answers to.
  if (success && notice.folder) notice.actions.push_back({"default", french ? "Ouvrir le dossier" : "Open folder"});
  return notice;
}

}  // namespace zelto
