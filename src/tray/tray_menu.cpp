#include "tray/tray_menu.hpp"

#include <fmt/format.h>

namespace zelto {
namespace {

constexpr std::size_t kTasksShown = 8;
constexpr const char* kEllipsis = "\u2026";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

MenuEntry item(std::string id, std::string text, bool enabled = true) {
  return {.kind = MenuEntry::Kind::item, .id = std::move(id), .text = std::move(text), .enabled = enabled};
}

MenuEntry check(std::string id, std::string text, bool checked) {
  return {.kind = MenuEntry::Kind::check, .id = std::move(id), .text = std::move(text), .checked = checked};
}

MenuEntry separator() { return {.kind = MenuEntry::Kind::separator}; }

MenuEntry task_submenu(const TrayState& state, const TrayTask& task, bool french) {
  std::string text = truncate_menu_text(task.title, 42);
  if (state.several_workspaces) text = fmt::format("{}  \u00b7  {}", text, truncate_menu_text(task.workspace_name, 16));
  return {.kind = MenuEntry::Kind::submenu,
          .text = std::move(text),
          .entries = {
              item("board-" + task.id, truncate_menu_text(task.board_name, 30), false),
              separator(),
              item(fmt::format("open-task|/w/{}/board/{}?task={}", task.workspace_id, task.board_id, task.id),
                   french ? "Ouvrir" : "Open"),
              item("done-task|" + task.id, french ? "Marquer comme terminée" : "Mark as done"),
          }};
}

std::string section_label(const char* name, const std::vector<TrayTask>& tasks) {
  return fmt::format("{} ({})", name, tasks.size());
}

}  // namespace

std::string truncate_menu_text(std::string_view text, std::size_t max) {
  std::string doubled;
  doubled.reserve(text.size());
  for (char c : text) {
    doubled += c;
    if (c == '_') doubled += '_';
  }
  std::size_t count = 0;
  std::size_t cut = doubled.size();  // byte offset after the first max - 1 characters
  for (std::size_t i = 0; i < doubled.size(); ++i) {
    if (is_continuation(doubled[i])) continue;
    if (max > 0 && count == max - 1) cut = i;
    ++count;
  }
  if (count <= max) return doubled;
  return (max == 0 ? std::string() : doubled.substr(0, cut)) + kEllipsis;
}

void build_task_section(const TrayState& state, const std::string& label, const std::vector<TrayTask>& tasks,
                        bool french, std::vector<MenuEntry>& entries) {
  if (tasks.empty()) return;
  entries.push_back(item("hdr-" + label, label, false));
  for (std::size_t i = 0; i < tasks.size() && i < kTasksShown; ++i) entries.push_back(task_submenu(state, tasks[i], french));
  if (tasks.size() > kTasksShown)
    entries.push_back(item("more-" + label, fmt::format("{} +{}", kEllipsis, tasks.size() - kTasksShown), false));
}

std::vector<MenuEntry> build_tray_menu(const TrayState& state, const MenuFlags& flags) {
  const bool fr = flags.french;
  std::vector<MenuEntry> entries;
  entries.push_back(item("open", fr ? "Ouvrir Zelto" : "Open Zelto"));
  if (state.signed_in) {
    std::string inbox = fr ? "Boîte de réception" : "Inbox";
    if (state.unread > 0) inbox = fmt::format("{} ({})", inbox, state.unread);
    entries.push_back(item("inbox", std::move(inbox)));
    entries.push_back(item("new-task", fr ? "Nouvelle tâche…" : "New task…"));
  }
  entries.push_back(separator());
  if (state.signed_in) {
    build_task_section(state, section_label(fr ? "En retard" : "Overdue", state.overdue), state.overdue, fr, entries);
    build_task_section(state, section_label(fr ? "Aujourd’hui" : "Today", state.today), state.today, fr, entries);
    if (state.overdue.empty() && state.today.empty())
      entries.push_back(item("no-tasks", fr ? "Rien à rendre aujourd’hui" : "Nothing due today", false));
    entries.push_back(item("my-tasks", fr ? "Toutes mes tâches" : "All my tasks"));
    entries.push_back(separator());
  }
  entries.push_back(check("notifications", "Notifications", flags.notifications));
  entries.push_back(check("ask-download", fr ? "Demander où enregistrer les fichiers" : "Ask where to save files",
                          flags.ask_download));
  entries.push_back(check("autostart", fr ? "Lancer à l’ouverture de session" : "Launch at login", flags.autostart));
  entries.push_back(item("server", fr ? "Changer de serveur…" : "Change server…"));
  entries.push_back(separator());
  entries.push_back(item("quit", fr ? "Quitter" : "Quit"));
  return entries;
}

}  // namespace zelto
