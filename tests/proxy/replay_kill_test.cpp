// A gateway killed at any moment of a replay loses no queued change: an entry leaves
// outbox.json only after the server has answered it.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "offline/cache_store.hpp"
#include "offline/outbox.hpp"
#include "support/fake_server.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

// Enough changes, with delayed answers, for a replay to be still under way when a kill comes.
constexpr int kChanges = 50;

std::string change_path(int n) { return "/api/boards/tasks/" + std::to_string(n); }

// Runs the replay in a process of its own, which can be killed without harm to the test. Its
// standard output is discarded; if the program cannot be started, the child leaves with 127 and
// runs none of the test's exit handlers.
pid_t start_child(const std::string& server_url) {
  const char* bin = std::getenv("ZELTO_BINARY_DIR");
  std::string program = std::string(bin ? bin : ".") + "/replay_kill_child";
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(program.c_str(), program.c_str(), server_url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// SIGKILL leaves the process no chance to clean up or to finish a write. Waiting for its end
// ensures that it no longer touches the outbox when the test reads the file.
void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(ReplayKill, no_change_is_lost_or_sent_twice_beyond_the_one_in_flight) {
  testing::TempHome home;
  FakeServer server;
  std::mutex mutex;
  std::map<int, int> received;  // change number -> times it reached the server
  std::mt19937 random(std::random_device{}());
  // Counts a change on arrival, before the answer goes out. A kill during the delay therefore
  // leaves a change that is both counted and still queued.
  server.on("PUT", "/api/boards/tasks/*", [&](const RecordedRequest& r) {
    int n = std::stoi(r.path.substr(std::string("/api/boards/tasks/").size()));
    std::lock_guard lock(mutex);
    ++received[n];
    return Reply::status_only(200).delay(std::chrono::milliseconds(random() % 25));
  });

  std::vector<Queued> all;
  for (int n = 0; n < kChanges; ++n)
    all.push_back({"PUT", change_path(n), nlohmann::json{{"n", n}}, "change " + std::to_string(n)});
  // The child is told only the server's URL, so the outbox goes into the cache root derived from
  // that same URL.
  fs::path root = cache_root_for(*Url::parse(server.url()));
  create_private_dir(root);
  fs::path outbox = root / "outbox.json";
  testing::write_text(outbox, outbox_to_json(all));

  auto remaining = [&] {
    auto text = testing::read_text(outbox);
    auto entries = outbox_from_json(text);
    // An empty list could also come from a file that cannot be parsed. Only the text "[]" is
    // accepted as an empty outbox, so a half-written file is noticed.
    EXPECT_TRUE(!entries.empty() || text == "[]") << "outbox.json unreadable: " << text;
    return entries;
  };

  int kills = 0;
  // Each round starts a new child on what the last one left, and ends early when nothing is left.
  for (; kills < 12 && !remaining().empty(); ++kills) {
    pid_t child = start_child(server.url());
    ASSERT_GT(child, 0);
    // Between 30 and 329 ms, so that the kills fall at different moments of a replay.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 300));
    kill_child(child);

    // What the file still holds is the tail of the list, and everything before it was answered.
    auto left = remaining();
    // Guards the subtraction below, which is unsigned and would wrap around.
    ASSERT_LE(left.size(), all.size());
    // Changes leave from the front: with 38 of 50 left, 0 to 11 are gone and each must have
    // reached the server, while entry 0 of the file must be change 12.
    std::size_t first_left = all.size() - left.size();
    for (std::size_t i = 0; i < left.size(); ++i) ASSERT_TRUE(left[i].same_change(all[first_left + i])) << i;
    std::lock_guard lock(mutex);
    for (std::size_t n = 0; n < first_left; ++n) ASSERT_GE(received[int(n)], 1) << "change " << n << " lost";
  }

  // A last run without a kill finishes the outbox.
  pid_t child = start_child(server.url());
  // Waits up to 30 seconds, as 600 rounds of 50 ms, and stops as soon as the outbox is empty.
  for (int i = 0; i < 600 && !remaining().empty(); ++i) std::this_thread::sleep_for(50ms);
  kill_child(child);
  EXPECT_TRUE(remaining().empty());

  std::lock_guard lock(mutex);
  int extra = 0;
  for (int n = 0; n < kChanges; ++n) {
    EXPECT_GE(received[n], 1) << "change " << n << " never reached the server";
    // A change received three times adds two.
    extra += std::max(0, received[n] - 1);
  }
  // A kill can fall between the server's receipt of a change and the removal of its entry. That
  // one change is sent again by the next child, so each kill allows one repeat.
  EXPECT_LE(extra, kills) << "more repeats than kills";
}

}  // namespace
}  // namespace zelto
