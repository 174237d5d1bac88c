#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "shell/app.hpp"

namespace zelto {
namespace {

// Work posted from inside a main-thread callback (a web view's policy decision, say) must wait
// for that callback to return: it may close the very window whose signal is running.
TEST(MainPoster, a_closure_posted_on_the_main_thread_runs_after_its_caller_returns) {
  install_main_poster();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct State {
    GMainLoop* loop;
    std::vector<std::string> order;
  } state{loop, {}};
  g_idle_add(
      [](gpointer data) {
        auto* s = static_cast<State*>(data);
        runtime::post_to_main([s] {
          s->order.push_back("posted");
          g_main_loop_quit(s->loop);
        });
        s->order.push_back("caller done");
        return G_SOURCE_REMOVE;
      },
      &state);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  runtime::set_main_poster(nullptr);
  EXPECT_EQ(state.order, (std::vector<std::string>{"caller done", "posted"}));
}

TEST(MainPoster, a_closure_posted_from_another_thread_runs_on_the_main_loop) {
  install_main_poster();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const std::thread::id main_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  std::thread poster([&] {
    runtime::post_to_main([&] {
      ran_on = std::this_thread::get_id();
      g_main_loop_quit(loop);
    });
  });
  g_main_loop_run(loop);
  poster.join();
  g_main_loop_unref(loop);
  runtime::set_main_poster(nullptr);
  EXPECT_EQ(ran_on, main_thread);
}

}  // namespace
}  // namespace zelto
