/*
 * Turns the asynchronous WebKitGTK interface into blocking calls for tests. Loads, script calls
 * and snapshots are started here, and the main loop is then run until a callback reports the
 * result or a time limit passes. Load signals update state owned by the view, while script and
 * snapshot callbacks share a heap slot with their waiter. A probe script added at construction
 * feeds the error and timer queries. GTK must have been initialised through display_available
 * before a view is built.
 */
#include "pages/page_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

namespace zelto::testing {
namespace {

// Runs before any script of each page: records what the tests read back.
constexpr const char* kProbeScript = R"JS(
(function () {
  var probe = { errors: [], timers: [] };
  Object.defineProperty(window, "__probe", { value: probe });
  window.addEventListener("error", function (e) {
    probe.errors.push(String(e.message) + " (" + e.filename + ":" + e.lineno + ")");
  });
  window.addEventListener("unhandledrejection", function (e) {
    probe.errors.push("unhandled rejection: " + String(e.reason));
  });
  var setTimeoutOriginal = window.setTimeout;
  window.setTimeout = function (callback, delay) {
    probe.timers.push(Number(delay) || 0);
    return setTimeoutOriginal.apply(window, arguments);
  };
})();
)JS";

// Generous: the limits only matter when something is broken, and a loaded machine is slow.
constexpr auto kScriptTimeout = 60s;

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // The iteration does not block and returns false when nothing was dispatched; only then does
    // the loop sleep, so a busy queue is drained without delay and an idle one does not burn the
    // processor.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A final newline adds no extra entry, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives an empty list, which is how a page without errors is recognised.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// The signal handlers get a raw pointer to this object, so its address must stay the same while
// the web view lives.
struct PageView::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // A running count and not a flag: a wait compares it with the value taken before its own load,
  // so earlier loads do not satisfy it.
  int loads_finished = 0;
  std::string load_error;

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(data)->loads_finished++;
  }
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    static_cast<Impl*>(data)->load_error = std::string(uri) + ": " + error->message;
    // FALSE lets WebKit's own handling of the failure go on.
    return FALSE;
  }

  ::testing::AssertionResult wait_load(int before, std::chrono::milliseconds timeout) {
    if (!spin_until([&] { return loads_finished > before; }, timeout)) {
      return ::testing::AssertionFailure() << "page did not finish loading";
    }
    // Looked at only after the finish, because WebKit reports a load as finished even when it
    // failed.
    if (!load_error.empty()) return ::testing::AssertionFailure() << "load failed: " << load_error;
    return ::testing::AssertionSuccess();
  }
};

bool PageView::display_available() {
  // Initialised on the first call only; later calls return the same answer without trying the
  // display again.
  static const bool available = [] {
    // Under the test runner everything, the web view included, runs as one user in a
    // throw-away environment; the web process sandbox needs user namespaces it may lack.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
    // Unlike gtk_init, this returns false when no display can be opened instead of ending the
    // process.
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return available;
}

PageView::PageView(PageViewOptions options) : impl_(std::make_unique<Impl>()) {
  // This setting belongs to the whole process, so it is written for light views too; otherwise a
  // dark view would leave the next one dark.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", options.dark ? TRUE : FALSE,
               nullptr);

  // Each view has its own context that keeps website data in memory, so cookies and storage do not
  // carry over from one view to the next.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  std::vector<const char*> languages;
  for (const auto& language : options.languages) languages.push_back(language.c_str());
  // WebKit expects a null-terminated array. The pointers borrow from options.languages, which
  // outlives the call.
  languages.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, languages.data());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The probe runs afresh for each document in the top frame, so its lists start empty after a
  // navigation.
  WebKitUserScript* probe = webkit_user_script_new(kProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // The context and the content manager can only be given at construction. The view takes its own
  // references, which is why the three local ones are dropped right after.
  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);

  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(Impl::on_load_changed), impl_.get());
  g_signal_connect(impl_->view, "load-failed", G_CALLBACK(Impl::on_load_failed), impl_.get());

  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), options.width, options.height);
  // The container takes over the new widget's floating reference, so the window owns the view and
  // impl_->view needs no unref.
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  gtk_widget_show_all(impl_->window);
}

PageView::~PageView() {
  // This destroys the view as well. The short pump then lets pending events run while impl_, a
  // member, is still alive; it is freed only after this body.
  gtk_widget_destroy(impl_->window);
  pump(50ms);
}

::testing::AssertionResult PageView::load(const std::string& url, std::chrono::milliseconds timeout) {
  // The count is taken and the old error cleared before the load starts; a leftover error would
  // make a good load look failed.
  const int before = impl_->loads_finished;
  impl_->load_error.clear();
  webkit_web_view_load_uri(impl_->view, url.c_str());
  return impl_->wait_load(before, timeout);
}

::testing::AssertionResult PageView::load_html(const std::string& html, const std::string& base_url,
                                               std::chrono::milliseconds timeout) {
  const int before = impl_->loads_finished;
  impl_->load_error.clear();
  webkit_web_view_load_html(impl_->view, html.c_str(), base_url.c_str());
  return impl_->wait_load(before, timeout);
}

namespace {

// Shared with the callback: a call that outlives its wait must not write into a dead frame.
struct EvalResult {
  // Kept apart from the text, since an empty text is a valid result.
  bool done = false;
  std::string text;
};
using EvalSlot = std::shared_ptr<EvalResult>;

// Takes over the heap-allocated slot, the error and the value, and releases them all. The slot's
// own share keeps the result alive even if the waiter has already given up.
void finish_eval(JSCValue* value, GError* error, gpointer data) {
  std::unique_ptr<EvalSlot> slot(static_cast<EvalSlot*>(data));
  if (error) {
    (*slot)->text = std::string("error: ") + error->message;
    g_error_free(error);
  } else {
    char* text = jsc_value_to_string(value);
    (*slot)->text = text ? text : "";
    g_free(text);
    g_object_unref(value);
  }
  (*slot)->done = true;
}

// A timeout is reported as text with the same "error: " prefix as a script exception, so callers
// always get a string.
std::string wait_eval(const EvalSlot& result) {
  if (!spin_until([&] { return result->done; }, kScriptTimeout)) return "error: no result";
  return result->text;
}

}  // namespace

// The callback runs once the promise of the async function settles, so the body may use await and
// must return its value. The lambda captures nothing, as a C callback requires; its state travels
// through the data pointer.
std::string PageView::eval_async(const std::string& body) {
  auto result = std::make_shared<EvalResult>();
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        finish_eval(value, error, data);
      },
      new EvalSlot(result));
  return wait_eval(result);
}

// Does not wait for promises: a script whose value is a promise gives the text of the promise
// object. Use eval_async for those.
std::string PageView::eval(const std::string& script) {
  auto result = std::make_shared<EvalResult>();
  webkit_web_view_evaluate_javascript(
      impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        finish_eval(value, error, data);
      },
      new EvalSlot(result));
  return wait_eval(result);
}

::testing::AssertionResult PageView::wait_until(const std::string& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The double negation turns any truthy value, such as a found element, into the text "true", and
  // the parentheses keep a condition like a || b in one piece.
  const std::string script = "!!(" + condition + ")";
  std::string last;
  // The deadline is checked only between evaluations, so a script that hangs can overrun it by up
  // to kScriptTimeout. A script error does not end the wait; the last text goes into the failure
  // message.
  while (std::chrono::steady_clock::now() < end) {
    last = eval(script);
    if (last == "true") return ::testing::AssertionSuccess();
    pump(20ms);
  }
  return ::testing::AssertionFailure() << "never true: " << condition << " (last: " << last << ")";
}

::testing::AssertionResult PageView::wait_for_uri(const std::string& url, std::chrono::milliseconds timeout) {
  // Both tests are needed: the address can change while the new page is still loading.
  const bool reached = spin_until(
      [&] { return uri() == url && !webkit_web_view_is_loading(impl_->view); }, timeout);
  if (!reached) return ::testing::AssertionFailure() << "address is " << uri() << ", not " << url;
  return ::testing::AssertionSuccess();
}

std::string PageView::uri() const {
  // WebKit gives null while no address has been set.
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

std::vector<std::string> PageView::script_errors() {
  // A document without the probe yields the line "no probe", so it cannot pass for one without
  // errors. A message that contains newlines comes back as several entries.
  return split_lines(eval("window.__probe ? window.__probe.errors.join('\\n') : 'no probe'"));
}

std::vector<long> PageView::timer_delays() {
  std::vector<long> delays;
  // Delays of 500 and none arrive as "500\n0" and give 500 and 0. std::stol throws on text that
  // does not start with a number, such as an "error: " result.
  for (const auto& line : split_lines(eval("window.__probe.timers.join('\\n')"))) delays.push_back(std::stol(line));
  return delays;
}

void PageView::type_text(const std::string& text) {
  // The command reports no completion, so the pump gives the page time to handle it before the
  // next step.
  webkit_web_view_execute_editing_command_with_argument(impl_->view, "InsertText",
                                                        text.c_str());
  pump(50ms);
}

namespace {

struct SnapshotResult {
  bool done = false;
  // Owned by the waiter once done is set, and it must be destroyed on each path that received one.
  cairo_surface_t* surface = nullptr;
  std::string error;
};
using SnapshotSlot = std::shared_ptr<SnapshotResult>;

// True when every pixel has the colour of the first: nothing painted yet.
bool is_blank(cairo_surface_t* surface) {
  // Cairo requires a flush before the pixels are read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  if (!data || width == 0 || height == 0) return true;
  const auto first = *reinterpret_cast<const std::uint32_t*>(data);
  for (int y = 0; y < height; ++y) {
    // The stride is in bytes and may be larger than width * 4, so each row is located from the
    // byte pointer before the cast.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < width; ++x) {
      if (row[x] != first) return false;
    }
  }
  return true;
}

}  // namespace

::testing::AssertionResult PageView::snapshot(const std::filesystem::path& png) {
  // The first frames may come before the page is painted: try again until something shows.
  std::string error = "nothing painted";
  // Only a blank picture is retried, up to 50 times with 200 ms between, so about 10 s plus the
  // snapshots themselves. A page of one single colour therefore ends as "nothing painted".
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto result = std::make_shared<SnapshotResult>();
    webkit_web_view_get_snapshot(
        impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<SnapshotSlot> slot(static_cast<SnapshotSlot*>(data));
          GError* error = nullptr;
          (*slot)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (error) {
            (*slot)->error = error->message;
            g_error_free(error);
          }
          (*slot)->done = true;
        },
        new SnapshotSlot(result));
    // A timeout or a WebKit error ends the call at once, without another attempt.
    if (!spin_until([&] { return result->done; }, kScriptTimeout)) return ::testing::AssertionFailure() << "no snapshot";
    if (!result->surface) return ::testing::AssertionFailure() << "snapshot failed: " << result->error;
    if (is_blank(result->surface)) {
      cairo_surface_destroy(result->surface);
      pump(200ms);
      continue;
    }
    std::filesystem::create_directories(png.parent_path());
    // The status is kept so that the surface can be released before the result is examined.
    const cairo_status_t status = cairo_surface_write_to_png(result->surface, png.c_str());
    cairo_surface_destroy(result->surface);
    if (status != CAIRO_STATUS_SUCCESS) return ::testing::AssertionFailure() << cairo_status_to_string(status);
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << error;
}

void PageView::pump(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  // The condition is the deadline itself, so the pump runs for the whole duration; the extra
  // second keeps the inner timeout from cutting in first.
  spin_until([&] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
}

std::filesystem::path screenshot_path(const std::string& name) {
  // An unset or empty variable falls back to the current directory. With "build" and the name
  // setup_en_light, the result is build/screenshots/setup_en_light.png.
  const char* dir = std::getenv("ZELTO_BINARY_DIR");
  return std::filesystem::path(dir && *dir ? dir : ".") / "screenshots" / (name + ".png");
}

}  // namespace zelto::testing
