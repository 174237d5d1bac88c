/*
 * Shows, updates or hides a count on the launcher entry through libunity, opened at run time so
 * that the program also runs without it; when the library or a needed symbol is missing, calls
 * change nothing.
 */
#include "tray/launcher_badge.hpp"

#include <dlfcn.h>

namespace zelto {
namespace {

struct UnityLibrary {
  using GetEntry = void* (*)(const char* desktop_id);
  using SetCount = void (*)(void* entry, std::int64_t count);
  using SetVisible = void (*)(void* entry, int visible);
  SetCount set_count = nullptr;
  SetVisible set_count_visible = nullptr;
  void* entry = nullptr;  // owned by the library for the process's life
};

const UnityLibrary* load_unity() {
  // Runs once: a failure is kept as null too, so later calls do not try again.
  static const UnityLibrary* loaded = []() -> const UnityLibrary* {
    void* handle = dlopen("libunity.so.9", RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return nullptr;
    static UnityLibrary library;
    auto get_entry = reinterpret_cast<UnityLibrary::GetEntry>(dlsym(handle, "unity_launcher_entry_get_for_desktop_id"));
    library.set_count = reinterpret_cast<UnityLibrary::SetCount>(dlsym(handle, "unity_launcher_entry_set_count"));
    library.set_count_visible =
        reinterpret_cast<UnityLibrary::SetVisible>(dlsym(handle, "unity_launcher_entry_set_count_visible"));
    if (!get_entry || !library.set_count || !library.set_count_visible) return nullptr;
    library.entry = get_entry("zelto.desktop");
    return library.entry ? &library : nullptr;
  }();
  return loaded;
}

bool shown = false;

}  // namespace

void set_launcher_badge(std::optional<std::int64_t> count) {
  // Clearing before a count was shown returns without loading the library. Zero is still a count:
  // for 3, 0, then none, the visible flag goes 1, 1, 0.
  if (!count && !shown) return;
  const UnityLibrary* unity = load_unity();
  if (!unity) return;
  if (count) unity->set_count(unity->entry, *count);
  unity->set_count_visible(unity->entry, count ? 1 : 0);
  shown = count.has_value();
}

}  // namespace zelto
