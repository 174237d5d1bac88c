/*
 * Builds tray menus from a state and a set of flags, and compares them with the expected entries.
 * Most structural checks go through a flattened outline of ids, which keeps them independent of
 * wording; the texts are compared separately in English and French. For a signed-in state the
 * first four entries are fixed, so index 4 is the first list header or the no-task line, and index
 * 5 is the first task when there is one. The last tests cover how titles and workspace names are
 * shortened.
 */
#include "tray/tray_menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

// The fixed board b9 and workspace w3 matter to the submenu test, which expects both in the path
// of the open entry.
TrayTask task(const std::string& id, const std::string& title = "Task") {
  return {.id = id, .title = title, .board_id = "b9", .board_name = "Board", .workspace_id = "w3",
          .workspace_name = "Workspace"};
}

std::vector<TrayTask> tasks(int count) {
  std::vector<TrayTask> list;
  for (int i = 1; i <= count; ++i) list.push_back(task("t" + std::to_string(i)));
  return list;
}

// One line per top-level entry: the id of an item, "[x] id" or "[ ] id" of a check item,
// "---" for a separator, "> text" for a submenu; "(off)" after a disabled entry.
std::vector<std::string> outline(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> lines;
  for (const MenuEntry& e : entries) {
    std::string line;
    switch (e.kind) {
      case MenuEntry::Kind::item: line = e.id; break;
      case MenuEntry::Kind::check: line = (e.checked ? "[x] " : "[ ] ") + e.id; break;
      case MenuEntry::Kind::separator: line = "---"; break;
      case MenuEntry::Kind::submenu: line = "> " + e.text; break;
    }
    if (!e.enabled) line += " (off)";
    lines.push_back(line);
  }
  return lines;
}

// The tail shared by the state cases. They set only autostart, so the two checked boxes also pin
// the default values of notifications and ask-download.
const std::vector<std::string> kChecksAndQuit = {"[x] notifications", "[x] ask-download", "[ ] autostart", "server",
                                                 "---", "quit"};

std::vector<std::string> with_tail(std::vector<std::string> head) {
  head.insert(head.end(), kChecksAndQuit.begin(), kChecksAndQuit.end());
  return head;
}

struct MenuCase {
  const char* name;
  TrayState state;
  std::vector<std::string> outline;
};

// Signed out, the menu offers just the open entry before the tail, with no inbox, task or list
// entry. Signed in, an empty list gets no header, and a disabled no-tasks line appears when both
// lists are empty.
TEST(TrayMenu, entries_follow_the_state) {
  TrayState one_list{.today = {task("t1", "Write report")}, .signed_in = true};
  // Past the cap of eight tasks: 12 overdue ones give eight submenus and one disabled "more" row.
  TrayState overdue12{.overdue = tasks(12), .signed_in = true};
  // Exactly at the cap: all eight are listed and no "more" row may follow, which catches an
  // off-by-one in the comparison.
  TrayState eight{.today = tasks(8), .signed_in = true};
  std::vector<std::string> eight_lines{"open", "inbox", "new-task", "---", "hdr-Today (8) (off)"};
  for (int i = 0; i < 8; ++i) eight_lines.push_back("> Task");
  eight_lines.insert(eight_lines.end(), {"my-tasks", "---"});
  // The header id is built from the displayed header, count included, so it changes with the
  // number of tasks.
  std::vector<std::string> twelve_lines{"open", "inbox", "new-task", "---", "hdr-Overdue (12) (off)"};
  for (int i = 0; i < 8; ++i) twelve_lines.push_back("> Task");
  twelve_lines.insert(twelve_lines.end(), {"more-Overdue (12) (off)", "my-tasks", "---"});
  const MenuCase cases[] = {
      {"signed out", TrayState{}, with_tail({"open", "---"})},
      {"signed in, no task", TrayState{.signed_in = true},
       with_tail({"open", "inbox", "new-task", "---", "no-tasks (off)", "my-tasks", "---"})},
      {"one list", one_list,
       with_tail({"open", "inbox", "new-task", "---", "hdr-Today (1) (off)", "> Write report", "my-tasks", "---"})},
      {"12 overdue", overdue12, with_tail(twelve_lines)},
      {"exactly 8", eight, with_tail(eight_lines)},
  };
  for (const MenuCase& c : cases) {
    EXPECT_EQ(outline(build_tray_menu(c.state, {.autostart = false})), c.outline) << c.name;
  }
}

TEST(TrayMenu, texts_in_english_and_french) {
  TrayState state{.overdue = tasks(12), .today = tasks(1), .unread = 3, .signed_in = true};
  auto texts = [&](bool french) {
    std::vector<std::string> out;
    // Task titles come from the state and separators have nothing to translate, so both are
    // dropped. What remains is the menu's own wording, in menu order.
    for (const MenuEntry& e : build_tray_menu(state, {.french = french}))
      if (e.kind != MenuEntry::Kind::separator && e.kind != MenuEntry::Kind::submenu) out.push_back(e.text);
    return out;
  };
  // The "+4" is 12 overdue tasks minus the 8 listed. It counts the overdue list alone, since Today
  // follows with its own header and count.
  EXPECT_EQ(texts(false), (std::vector<std::string>{"Open Zelto", "Inbox (3)", "New task\u2026", "Overdue (12)",
                                                    "\u2026 +4", "Today (1)", "All my tasks", "Notifications",
                                                    "Ask where to save files", "Launch at login", "Change server\u2026",
                                                    "Quit"}));
  EXPECT_EQ(texts(true),
            (std::vector<std::string>{"Ouvrir Zelto", "Boîte de réception (3)", "Nouvelle tâche\u2026",
                                      "En retard (12)", "\u2026 +4", "Aujourd\u2019hui (1)", "Toutes mes tâches",
                                      "Notifications", "Demander où enregistrer les fichiers",
                                      "Lancer à l\u2019ouverture de session", "Changer de serveur\u2026", "Quitter"}));
  const auto french = build_tray_menu(state, {.french = true});
  // Header ids follow the language as well, so they cannot serve as language-independent keys.
  EXPECT_EQ(french[4].id, "hdr-En retard (12)");
  EXPECT_EQ(build_tray_menu(TrayState{.signed_in = true}, {.french = true})[4].text,
            "Rien à rendre aujourd\u2019hui");
}

TEST(TrayMenu, check_items_show_the_flags_given) {
  // Each flag is the reverse of what the shared tail expects, so a flag that is ignored in favour
  // of its default shows up here.
  const auto entries = build_tray_menu({}, {.autostart = true, .notifications = false, .ask_download = false});
  EXPECT_EQ(outline(entries), (std::vector<std::string>{"open", "---", "[ ] notifications", "[ ] ask-download",
                                                        "[x] autostart", "server", "---", "quit"}));
}

TEST(TrayMenu, task_submenu_holds_board_open_and_done) {
  TrayState state{.today = {task("t1")}, .signed_in = true};
  state.today[0].board_name = "Roadmap";
  const auto entries = build_tray_menu(state, {});
  const MenuEntry& sub = entries[5];
  // Fatal on purpose, like the size check below: the indexed accesses that follow make sense only
  // for a submenu with four entries.
  ASSERT_EQ(sub.kind, MenuEntry::Kind::submenu);
  EXPECT_TRUE(sub.enabled);
  EXPECT_TRUE(sub.id.empty());
  ASSERT_EQ(sub.entries.size(), 4u);
  // The part after the bar is the argument of the action: a path made of workspace, board and task
  // for opening, the bare task id for marking as done. The board row is a disabled label.
  EXPECT_EQ(outline(sub.entries),
            (std::vector<std::string>{"board-t1 (off)", "---", "open-task|/w/w3/board/b9?task=t1", "done-task|t1"}));
  EXPECT_EQ(sub.entries[0].text, "Roadmap");
  EXPECT_EQ(sub.entries[2].text, "Open");
  EXPECT_EQ(sub.entries[3].text, "Mark as done");
  // The vector needs a name, because a reference to an element of a temporary vector would dangle
  // once the statement ends.
  const auto french_entries = build_tray_menu(state, {.french = true});
  const MenuEntry& french = french_entries[5];
  EXPECT_EQ(french.entries[2].text, "Ouvrir");
  EXPECT_EQ(french.entries[3].text, "Marquer comme terminée");
}

TEST(TrayMenu, several_workspaces_add_the_cut_workspace_name) {
  TrayState state{.overdue = {task("t1", "Budget")}, .signed_in = true, .several_workspaces = true};
  state.overdue[0].workspace_name = "Marketing department";
  // The workspace name is held to 16 characters, ellipsis included: "Marketing depar" is 15, plus
  // one. The title has its own, larger limit.
  EXPECT_EQ(build_tray_menu(state, {})[5].text, "Budget  \u00b7  Marketing depar\u2026");
  state.several_workspaces = false;
  EXPECT_EQ(build_tray_menu(state, {})[5].text, "Budget");
}

TEST(TrayMenu, long_titles_are_cut_to_42_characters) {
  const std::string fifty(50, 'x');
  // One title over the limit and one exactly on it. The ellipsis counts towards the 42, so the
  // 50-character title keeps 41 of its own characters, while the other stays whole.
  TrayState state{.today = {task("t1", fifty), task("t2", std::string(42, 'y'))}, .signed_in = true};
  const auto entries = build_tray_menu(state, {});
  EXPECT_EQ(entries[5].text, std::string(41, 'x') + "\u2026");
  EXPECT_EQ(entries[6].text, std::string(42, 'y'));
}

// The order matters: "a_b" first becomes "a__b", four characters. That fits a maximum of 4, but
// with 3 only two characters remain before the ellipsis. The accented case has 8 characters in 16
// bytes, and a maximum of 5 keeps 4 of them plus the ellipsis.
TEST(TruncateMenuText, doubles_underscores_then_counts_characters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"a_b", 42, "a__b"},
      {"a_b", 4, "a__b"},
      {"a_b", 3, "a_\u2026"},
      {"", 5, ""},
      {"exactly", 7, "exactly"},
      {"éèàùçôîï", 5, "éèàù\u2026"},  // characters, not bytes
      {"日本語のタスク", 7, "日本語のタスク"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_menu_text(c.text, c.max), c.expected) << c.text << " / " << c.max;
}

}  // namespace
}  // namespace zelto
