#pragma once
// A real WebKitGTK view in a GTK window (under Xvfb in the test run), for testing the built-in
// pages as the client's windows show them: their scripts run, their requests reach a real server.
//
// Everything here runs on the test's main thread; waiting spins the GLib main loop.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zelto::testing {

using namespace std::chrono_literals;

struct PageViewOptions {
  // The web view's language list, as the desktop gives it (navigator.language is the first).
  std::vector<std::string> languages = {"en-US"};
  bool dark = false;  // the desktop prefers a dark look
  int width = 900;
  int height = 640;
};

class PageView {
 public:
  // Opens the display once per process; false when there is none (tests then skip).
  static bool display_available();

  explicit PageView(PageViewOptions options = {});
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // Loads `url` and waits until the page has finished loading.
  ::testing::AssertionResult load(const std::string& url, std::chrono::milliseconds timeout = 90s);
  // Loads `html` as if it came from `base_url`.
  ::testing::AssertionResult load_html(const std::string& html, const std::string& base_url,
                                       std::chrono::milliseconds timeout = 90s);

  // Runs `script` in the page and gives its value as text (jsc_value_to_string);
  // "error: …" when it threw.
  std::string eval(const std::string& script);
  // Runs `body` as the body of an async function and waits for what it returns.
  std::string eval_async(const std::string& body);
  // Waits until `condition` (a script expression) is true in the page.
  ::testing::AssertionResult wait_until(const std::string& condition, std::chrono::milliseconds timeout = 30s);
  // Waits until the view's address is `url` and that page has finished loading.
  ::testing::AssertionResult wait_for_uri(const std::string& url, std::chrono::milliseconds timeout = 30s);

  std::string uri() const;
  // Uncaught errors and unhandled promise rejections of the current document, in order.
  std::vector<std::string> script_errors();
  // Delays passed to setTimeout by the current document, in order.
  std::vector<long> timer_delays();

  // Types `text` into the focused field, as the keyboard would (length limits apply).
  void type_text(const std::string& text);
  // Writes what the view shows into a PNG file.
  ::testing::AssertionResult snapshot(const std::filesystem::path& png);

  // Spins the main loop for `duration`.
  void pump(std::chrono::milliseconds duration);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where screenshots go: <build dir>/screenshots/<name>.png
std::filesystem::path screenshot_path(const std::string& name);

}  // namespace zelto::testing
