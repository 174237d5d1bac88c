#include "service/release_notice.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "offline/server_api.hpp"
#include "platform/json.hpp"
#include "platform/locale.hpp"
#include "proxy/proxy.hpp"
#include "service/api_get.hpp"
#include "service/service.hpp"

namespace zelto {
namespace {

std::uint32_t part_number(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + std::uint64_t(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return std::uint32_t(value);
}

std::array<std::uint32_t, 3> first_three(std::string_view version) {
  std::array<std::uint32_t, 3> numbers{};
  std::string_view rest = version;
  for (auto& number : numbers) {
    auto part = next_version_part(rest);
    if (!part) break;
    number = part_number(*part);
  }
  return numbers;
}

// What may go into a notification and config.toml: short, without C0, DEL or C1 controls (a NUL
// cuts the notice short). The text is valid UTF-8, so C1 can only be U+0080..U+009F as C2 xx.
bool is_version_text(std::string_view text) {
  if (text.size() > kLongestVersion) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
  }
  return true;
}

// Whether the check is due now; if so the time is taken, so a failed request also waits.
bool take_check_time(Service& service) {
  const auto now = service.clock.now();
  auto last = service.last_release_check.lock();
  if (*last && now - **last < kReleaseCheckInterval) return false;
  *last = now;
  return true;
}

// Records `version` in config.toml and in the live copy. Whether the file was written does not
// matter: the live copy keeps it announced for this run.
bool record_announced(Proxy& proxy, const std::string& version) {
  Config fresh = load_config();
  if (fresh.notified_update == version) return false;
  fresh.notified_update = version;
  (void)save_config(fresh);
  proxy.config.write()->notified_update = version;
  return true;
}

}  // namespace

std::optional<std::string_view> next_version_part(std::string_view& rest) {
  if (rest.data() == nullptr) return std::nullopt;
  const auto end = rest.find_first_of(".-");
  const std::string_view part = rest.substr(0, end);
  if (end == std::string_view::npos)
    rest = std::string_view();
  else
    rest.remove_prefix(end + 1);
  return part;
}

bool is_newer_version(std::string_view a, std::string_view b) { return first_three(a) > first_three(b); }

boost::asio::awaitable<void> release_check(Service& service, std::string_view first_workspace_id) {
  if (!take_check_time(service)) co_return;
  const std::string workspace(first_workspace_id);
  auto answer = co_await api_get(*service.proxy, server_api::releases, {.limit = service.limits.api_get});
  if (!answer) co_return;
  const auto& version = json_member(json_member(json_member(*answer, "latest"), "desktop"), "version");
  if (!version.is_string() || !is_version_text(version.get_ref<const std::string&>())) co_return;
  const std::string v = version.get<std::string>();
  if (!is_newer_version(v, kClientVersion)) co_return;
  if (!record_announced(*service.proxy, v)) co_return;
  if (!service.hooks.notify) co_return;
  const bool french = is_french();
  service.hooks.notify({
      .title = "Zelto",
      .body = fmt::format(fmt::runtime(french ? "Zelto {} est disponible : voyez les nouveautés et comment "
                                                "mettre à jour."
                                              : "Zelto {} is available: see what's new and how to update."),
                          v),
      .route = fmt::format("/w/{}/whats-new", workspace),
      .task_id = std::nullopt,
  });
}

}  // namespace zelto
