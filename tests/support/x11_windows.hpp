#pragma once
// Looks at the client's windows from outside, as a window manager would: finds top-level
// windows by title on the test's X display, tells whether they are shown, asks them to close,
// minimises them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace zelto::testing {

class X11Windows {
 public:
  X11Windows();  // $DISPLAY
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  // Top-level windows whose title is exactly `title`, shown or not; tray icons are not among
  // them, whether the tray they wait for runs or not.
  std::vector<unsigned long> find(const std::string& title);
  bool viewable(const std::string& title);
  ::testing::AssertionResult wait_until_viewable(const std::string& title, bool viewable,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // What a window manager sends when the user clicks the close button.
  void request_close(const std::string& title);
  // What a window manager does when the user minimises the window.
  void minimise(const std::string& title);
  // request_close, then waits until the client has withdrawn the window: for a window that
  // is not shown (minimised), the synthetic UnmapNotify a window manager waits for is the
  // only sign.
  ::testing::AssertionResult close_and_wait_until_withdrawn(
      const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Whether the window asks to be mapped as an icon, as a window manager reads it when the
  // window is mapped: WM_HINTS' initial state, or _NET_WM_STATE_HIDDEN.
  bool asks_to_be_iconic(const std::string& title);

 private:
  Display* display_ = nullptr;
};

}  // namespace zelto::testing
