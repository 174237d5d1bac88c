/*
 * Every query asks the X server afresh: find walks the root window's children, and the other
 * methods act on the windows it returns at that moment, so no window id outlives a call. They
 * share one display connection, opened in the constructor and closed in the destructor. Requests
 * that change something end in a flush, because Xlib otherwise keeps them in its buffer until a
 * later call needs a reply. The two waits poll with a deadline on the steady clock and report a
 * time-out as a failed assertion.
 */
#include "support/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace zelto::testing {
namespace {

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME, which XFetchName reads. The
// empty optional means that neither could be read, and it compares unequal to every title, even
// "".
std::optional<std::string> title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so up to 4096 bytes of title are read. Success alone does not
  // prove a title: a missing property also returns Success, with data left null.
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

// An icon in an XEmbed tray (the client's status icon where no StatusNotifier watcher
// runs) is a top-level window too, under the application's title: it carries _XEMBED_INFO.
bool is_tray_icon(Display* display, Window window) {
  // With True the atom is looked up but not created. If it does not exist on this server, no
  // window can carry the property.
  Atom info = XInternAtom(display, "_XEMBED_INFO", True);
  if (info == None) return false;
  Atom type = None;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The value does not matter, just whether a type comes back. It stays None for a missing
  // property and for a window that has vanished.
  XGetWindowProperty(display, window, info, 0, 2, False, AnyPropertyType, &type, &format, &count, &after, &data);
  if (data) XFree(data);
  return type != None;
}

// Windows come and go while the test looks at them (the client's helper windows, its
// window on exit). Xlib's default handler would end the test process on the first
// BadWindow, leaving its children running; a vanished window just reads as no title.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

X11Windows::X11Windows() {
  // The handler is process-wide and replaces any set before. It needs no display, so it is in
  // place before the first request can fail.
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(nullptr);
  if (!display_) throw std::runtime_error("cannot open the X display");
}

X11Windows::~X11Windows() { XCloseDisplay(display_); }

// Looks at direct children of the root and no deeper. That suffices while no window manager puts
// client windows inside frames of its own.
std::vector<unsigned long> X11Windows::find(const std::string& title) {
  std::vector<unsigned long> found;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  // The child list is a snapshot: a window may be gone by the time its title is read, and then it
  // simply does not match.
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i)
    if (title_of(display_, children[i]) == title && !is_tray_icon(display_, children[i])) found.push_back(children[i]);
  if (children) XFree(children);
  return found;
}

bool X11Windows::viewable(const std::string& title) {
  for (unsigned long window : find(title)) {
    XWindowAttributes attributes;
    // IsViewable needs the window and all its ancestors to be mapped. A window that vanished after
    // find makes the call return zero and is passed over; one viewable window among several with
    // the title is enough.
    if (XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable) return true;
  }
  return false;
}

::testing::AssertionResult X11Windows::wait_until_viewable(const std::string& title, bool wanted,
                                                           std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Waiting for false also succeeds when no window has the title at all, so a destroyed window
    // counts as not shown.
    if (viewable(title) == wanted) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ::testing::AssertionFailure() << "window \"" << title << "\" still " << (wanted ? "not " : "") << "shown";
}

void X11Windows::request_close(const std::string& title) {
  Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  for (unsigned long window : find(title)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask delivers the message to the client that created the window. It is a
    // request: the client decides whether to hide, destroy or keep the window.
    XSendEvent(display_, window, False, NoEventMask, &event);
  }
  XFlush(display_);
}

// ICCCM 4.1.4: the window manager unmaps an iconified window and marks it IconicState; the
// client brings it back by mapping it again. The test's display runs no window manager, so
// the test does its part.
void X11Windows::minimise(const std::string& title) {
  Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  for (unsigned long window : find(title)) {
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so this must not
    // become an array of 32-bit integers. The second element is the icon window, here none.
    long state[2] = {IconicState, None};
    XChangeProperty(display_, window, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state),
                    2);
    // The state is written before the unmap, so a client reacting to the unmap already finds the
    // window marked iconic.
    XUnmapWindow(display_, window);
  }
  XFlush(display_);
}

::testing::AssertionResult X11Windows::close_and_wait_until_withdrawn(const std::string& title,
                                                                     std::chrono::milliseconds timeout) {
  const Window root = DefaultRootWindow(display_);
  // The ids are taken before the close request, since afterwards a window may be destroyed and no
  // longer be found by title.
  const std::vector<unsigned long> windows = find(title);
  // Selected before the request goes out; an answer that came earlier than the selection would be
  // lost.
  XSelectInput(display_, root, SubstructureNotifyMask);
  request_close(title);
  bool withdrawn = false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!withdrawn && std::chrono::steady_clock::now() < end) {
    while (!withdrawn && XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      // An UnmapNotify generated by the server has send_event false and does not count. Unmapping
      // an already unmapped window generates none, so the copy the client sends to the root is
      // what is awaited, and its window must be one of those asked to close.
      withdrawn = event.type == UnmapNotify && event.xunmap.send_event &&
                  std::find(windows.begin(), windows.end(), event.xunmap.window) != windows.end();
    }
    if (!withdrawn) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XSelectInput(display_, root, NoEventMask);
  if (withdrawn) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "window \"" << title << "\" not withdrawn";
}

bool X11Windows::asks_to_be_iconic(const std::string& title) {
  Atom net_wm_state = XInternAtom(display_, "_NET_WM_STATE", False);
  Atom hidden = XInternAtom(display_, "_NET_WM_STATE_HIDDEN", False);
  for (unsigned long window : find(title)) {
    // Either sign is enough, and they are independent: a window without WM_HINTS, or whose hints
    // do not set StateHint, is still checked for the hidden state below.
    if (XWMHints* hints = XGetWMHints(display_, window)) {
      const bool iconic = (hints->flags & StateHint) && hints->initial_state == IconicState;
      XFree(hints);
      if (iconic) return true;
    }
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, net_wm_state, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      // Format 32 data comes back as an array of long, which matches the width of Atom, so the
      // cast reads one atom per element.
      const Atom* atoms = reinterpret_cast<const Atom*>(data);
      const bool iconic = std::find(atoms, atoms + count, hidden) != atoms + count;
      XFree(data);
      if (iconic) return true;
    }
  }
  return false;
}

}  // namespace zelto::testing
