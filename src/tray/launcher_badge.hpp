#pragma once
// The count on the launcher entry of zelto.desktop, through libunity's LauncherEntry, loaded at
// run time: where the library is missing there is no badge, silently. Main thread only.

#include <cstdint>
#include <optional>

namespace zelto {

// Shows `count`, or clears the badge with none. The library is loaded on the first count, so
// clearing a badge that was never shown costs nothing.
void set_launcher_badge(std::optional<std::int64_t> count);

}  // namespace zelto
