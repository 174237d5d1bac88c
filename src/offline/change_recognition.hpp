#pragma once
// Changes made while the server cannot take them. A change the client knows how to apply is
// applied at once to the cached answers, queued in the outbox for replay, and answered the way
// the server would have answered it; any other change is left alone.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "offline/local_answer.hpp"
#include "offline/offline_state.hpp"

namespace zelto {

// `path` is the request path with its query, queued as it is; `body` is the request body parsed
// as JSON, none when it was not JSON. None: the change is not one the cache can take, and nothing
// was patched or queued.
//
// Safe to call from several threads at once: the read-patch-write of the cached answers and the
// queueing run as one step, so two changes never drop each other's patch.
std::optional<LocalAnswer> queue_offline_change(OfflineState& state, std::string_view method, std::string_view path,
                                                const std::optional<nlohmann::json>& body);

}  // namespace zelto
