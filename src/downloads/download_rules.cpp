/*
 * Chooses the folder, name and free path of a download and words the notice of its end. A name
 * comes from the proposal or the URL, is split into stem and extension, cut to the length limit,
 * and numbered until neither the disk nor a running download holds it. No state is kept here: the
 * reserved paths come from the caller.
 */
#include "downloads/download_rules.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/url.hpp"
#include "platform/xdg.hpp"
#include "proxy/text.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

bool is_file_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// Anything there, a symbolic link itself rather than what it points to.
bool is_taken(const fs::path& path, const std::multiset<fs::path>& reserved) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return true;
  // Reservations are absolute, so a relative candidate is made absolute before the lookup.
  return !reserved.empty() && reserved.contains(fs::absolute(path, ec));
}

// At most `limit` bytes of `text`, not cutting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  // text[limit] is the first byte left out; while it is a continuation byte, the cut would split a
  // character and moves back. "aé" has three bytes: with limit 2 the cut falls to 1 and leaves
  // "a".
  if (text.size() <= limit) return text;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return text.substr(0, limit);
}

// The stem shortened so that stem + tail fits. An extension that would leave the stem little
// room is no extension worth keeping: the whole name is then cut as one.
std::string fitted(NameParts parts, std::string_view suffix) {
  // The limit is 244 bytes, so an extension over 122 joins the stem. This also keeps `tail` below
  // the limit; otherwise the subtraction below could wrap around.
  if (parts.extension.size() > kMaxDownloadName / 2) parts = {parts.stem + parts.extension, {}};
  const std::size_t tail = suffix.size() + parts.extension.size();
  std::string out(utf8_prefix(parts.stem, kMaxDownloadName - tail));
  return out.append(suffix).append(parts.extension);
}

}  // namespace

fs::path download_folder(const std::optional<fs::path>& downloads, const std::optional<fs::path>& home) {
  if (downloads) return *downloads;
  if (home) return *home;
  return {};
}

fs::path download_folder() { return download_folder(xdg::user_dir("DOWNLOAD"), xdg::home_dir()); }

std::string download_name(std::string_view proposed, std::string_view url) {
  // A proposal ending in "/" has an empty filename and falls through to the URL.
  const std::string last = utf8_lossy(fs::path(proposed).filename().native());
  if (is_file_name(last)) return last;
  if (const auto parsed = Url::parse(url); parsed && parsed->path().starts_with('/')) {
    const std::string& path = parsed->path();
    // The path starts with "/", so rfind finds one. A URL ending in "/" gives an empty segment,
    // and the fallback name is used.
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

std::string fit_download_name(std::string_view name) { return fitted(split_download_name(name), {}); }

fs::path unique_download_path(const fs::path& folder, const std::string& name, const std::multiset<fs::path>& reserved) {
  const NameParts parts = split_download_name(name);
  fs::path candidate = folder / fitted(parts, {});
  // The stem is fitted anew for each number, since " (10)" takes one byte more than " (9)" and the
  // whole name must stay within the limit.
  for (unsigned n = 1; is_taken(candidate, reserved); ++n) candidate = folder / fitted(parts, fmt::format(" ({})", n));
  return candidate;
}

std::optional<DownloadNotice> download_notice(const std::optional<fs::path>& saved, bool success, bool french,
                                              std::string_view asked) {
  if (!saved) return std::nullopt;
  const char* label = success ? (french ? "Enregistré :" : "Saved:")
                              : (french ? "Échec du téléchargement :" : "Download failed:");
  DownloadNotice notice;
  const std::string name = !success && !asked.empty() ? utf8_lossy(asked) : utf8_lossy(saved->filename().native());
  notice.body = fmt::format("{} {}", label, name);
  if (saved->has_parent_path()) notice.folder = utf8_lossy(saved->parent_path().native());
  if (success && notice.folder) notice.actions.push_back({"default", french ? "Ouvrir le dossier" : "Open folder"});
  return notice;
}

}  // namespace zelto
