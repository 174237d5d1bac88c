#pragma once
// The outbox: changes made while the server could not take them, saved to outbox.json at every
// change and replayed in order later. Also the refused list, the network status the page reads
// and the online flag's switch.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "offline/offline_state.hpp"

namespace zelto {

// Appends `entry`, or folds a PUT into the previous PUT of the same path (object bodies, member
// by member), then saves outbox.json.
void push_outbox(OfflineState& state, Queued entry);

// Writes the outbox whole to <root>/outbox.json; nothing without a root. Errors are dropped:
// the list in memory stays authoritative and the next save writes it whole.
void save_outbox(OfflineState& state);

std::size_t pending_count(const OfflineState& state);

// {"failed":[{"label","status"}…],"online":…,"pending":…,"syncing":…}
nlohmann::json net_status(const OfflineState& state);

void clear_failed(OfflineState& state);

// Logs "server reachable again" / "server unreachable: offline mode" once per change.
void set_online(OfflineState& state, bool online);

// outbox.json: a compact array of {"method","path","body","label"}. Reading is strict: any
// element with a missing, mistyped or repeated member makes the whole file an empty outbox.
std::string outbox_to_json(const std::vector<Queued>& entries);
std::vector<Queued> outbox_from_json(std::string_view text);

// For the replay pass, which sends one entry at a time without holding the lock: the first
// entry, marked as taken, of the outbox of `root` (the cache root of the server the pass
// sends to). Once the store serves another root, its outbox holds another server's changes.
struct FirstEntry {
  std::optional<Queued> entry;  // a copy; none when the outbox is empty or another server's
  bool other_server = false;    // the store no longer serves `root`: nothing was taken
};
FirstEntry take_first_entry(OfflineState& state, const std::filesystem::path& root);
// The taken entry got its answer: removes it when it is still first, then saves. When the
// outbox was wiped or replaced meanwhile, nothing is removed.
void finish_entry(OfflineState& state, std::uint64_t seq);
// The taken entry did not get through: it stays first, open to merges again.
void release_entry(OfflineState& state, std::uint64_t seq);

}  // namespace zelto
