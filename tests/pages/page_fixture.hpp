#pragma once
// A fake Zelto server that plays the gateway and the server for one built-in page, and a real
// web view showing that page.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "pages/page_view.hpp"
#include "support/fake_server.hpp"
#include "support/temp_home.hpp"

namespace zelto::testing {

// Holds a scripted answer back until the test opens it; opens itself at the end of the scope,
// so a failing test never leaves the fake server's thread waiting.
class Gate {
 public:
  std::shared_future<void> opened() const { return opened_; }
  void open() {
    if (!is_open_) promise_.set_value();
    is_open_ = true;
  }
  ~Gate() { open(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  bool is_open_ = false;
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PageView::display_available()) GTEST_SKIP() << "no display";
    // The web view keeps its caches under the test's own home.
    std::filesystem::create_directories(home.cache_dir());
    std::filesystem::create_directories(home.data_dir());
  }

  // Opens a view on `path` of the fake server and checks that the page loaded.
  PageView& open(const std::string& path, PageViewOptions options = {}) {
    view = std::make_unique<PageView>(std::move(options));
    EXPECT_TRUE(view->load(server.url(path)));
    return *view;
  }

  // The text content of the element with this id.
  std::string text(const std::string& id) {
    return view->eval("document.getElementById('" + id + "').textContent");
  }
  // Script errors of the current document, none expected.
  ::testing::AssertionResult no_script_errors() {
    auto errors = view->script_errors();
    if (errors.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "script errors:";
    for (const auto& e : errors) failure << "\n  " << e;
    return failure;
  }

  // Pumps the view's main loop until `condition` holds.
  ::testing::AssertionResult eventually(const std::function<bool()>& condition,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= end) return ::testing::AssertionFailure() << "condition never held";
      view->pump(std::chrono::milliseconds(10));
    }
    return ::testing::AssertionSuccess();
  }
  // Requests that arrived with this method and path (without query).
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (auto& r : server.requests()) {
      if (r.method == method && r.path == path) found.push_back(std::move(r));
    }
    return found;
  }

  // Waits, pumping the view, for a request with this method and path; `out` gets the first.
  ::testing::AssertionResult request_arrives(const std::string& method, const std::string& path,
                                             RecordedRequest* out = nullptr) {
    auto arrived = eventually([&] { return !requests_to(method, path).empty(); });
    if (!arrived) return arrived << ": no " << method << " " << path;
    if (out) *out = requests_to(method, path).front();
    return arrived;
  }

  TempHome home;
  FakeServer server;
  std::unique_ptr<PageView> view;
};

}  // namespace zelto::testing
