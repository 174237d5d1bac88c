#include "latex/compile.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include "latex/tex_sandbox.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/child_process.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace zelto::latex {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::array<std::string_view, 4> kEngineOptions = {"-interaction=nonstopmode", "-file-line-error",
                                                            "-no-shell-escape", "-halt-on-error"};
constexpr std::array<std::string_view, 4> kRerunPhrases = {"Rerun to get", "Label(s) may have changed",
                                                           "Please rerun", "Rerun LaTeX"};
constexpr int kMaxReruns = 3;
constexpr int kForcedRerunsAfterBibliography = 2;

// latexmk and biber read these from their working directory: a bundle that brought one would
// run Perl of its own (latexmk) or send biber's output anywhere. They are not written.
constexpr std::array<std::string_view, 4> kProgramConfigs = {"latexmkrc", ".latexmkrc", "biber.conf", ".biber.conf"};

std::string engine_program(std::string_view engine) {
  if (engine == "xelatex" || engine == "lualatex") return std::string(engine);
  return "pdflatex";
}

// Without a sandbox, LuaTeX's own restrictions at least: no os.execute, io.popen or file
// removal from Lua, and no sockets.
constexpr std::array<std::string_view, 2> kUnconfinedLuaOptions = {"--safer", "--nosocket"};

std::string latexmk_mode(std::string_view program, bool sandboxed) {
  if (program == "xelatex") return "-xelatex";
  if (program == "lualatex") return sandboxed ? "-lualatex" : "-lualatex=lualatex --safer --nosocket %O %S";
  return "-pdf";
}

// A bundle's name handed to a program, which must never take it for one of its options
// (latexmk's "-pdflatex=COMMAND" would run a command).
std::string as_argument(std::string_view name) {
  return name.starts_with('-') ? "./" + std::string(name) : std::string(name);
}

bool is_program_config(std::string_view path) {
  auto names = path_names(path);
  return names.size() == 1 && std::find(kProgramConfigs.begin(), kProgramConfigs.end(), names[0]) != kProgramConfigs.end();
}

fs::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir ? fs::path(dir) : fs::path("/tmp");
}

// A file's text when it is readable UTF-8, else the empty text.
std::string read_text(const fs::path& path) {
  auto bytes = files::read_file(path);
  return bytes && is_utf8(*bytes) ? std::move(*bytes) : std::string();
}

struct Compiled {
  std::optional<std::string> pdf;  // base64
  std::string log;
};
struct Ended {
  std::string text;  // "latex_…" or an error's text
};
using Outcome = std::variant<Compiled, Ended>;

void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The work directories of the compiles under way, for the way out: the process may end
// while a compile's task is suspended for good.
class LiveWorkDirs {
 public:
  void add(const fs::path& path) {
    std::lock_guard lock(mutex_);
    if (!std::exchange(registered_, true)) std::atexit(end_compiles);
    paths_.insert(path);
  }
  void remove(const fs::path& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }
  std::set<fs::path> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(paths_, {});
  }

 private:
  std::mutex mutex_;
  std::set<fs::path> paths_;
  bool registered_ = false;
};

// Never destroyed: exit handlers and the blocking pool may use it until the very end.
LiveWorkDirs& live_work_dirs() {
  static auto* dirs = new LiveWorkDirs;
  return *dirs;
}

// Removed at the end of the compile, or in the background when the compile is abandoned.
class WorkDir {
 public:
  WorkDir() : path_(temp_dir() / ("zelto-tex-" + crypto::uuid_v4())) { live_work_dirs().add(path_); }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() {
    if (!removed_) runtime::post_blocking([path = path_] { forget(path); });
  }
  const fs::path& path() const { return path_; }
  asio::awaitable<void> remove() {
    removed_ = true;
    co_await runtime::run_blocking([this] { forget(path_); });
  }

 private:
  static void forget(const fs::path& path) {
    remove_tree(path);
    live_work_dirs().remove(path);
  }
  fs::path path_;
  bool removed_ = false;
};

// At most two compiles at once, each of which may hold a bundle's worth of memory and run TeX
// at full speed; the others wait their turn in order. A waiting compile whose caller goes
// away leaves the queue.
class CompileGate {
 public:
  class Slot {
   public:
    explicit Slot(CompileGate& gate) : gate_(&gate) {}
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (gate_) gate_->leave();
    }

   private:
    CompileGate* gate_;
  };

  asio::awaitable<Slot> enter() {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (free_ > 0 && queue_.empty()) {
        --free_;
        co_return Slot(*this);
      }
      queue_.push_back(waiter);
    }
    (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) co_return Slot(*this);  // a slot handed over as the caller left is passed on
      queue_.remove(waiter);
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : timer(executor, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  void leave() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      ++free_;
      return;
    }
    auto next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
    // The timer belongs to its waiter's executor.
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  }

  std::mutex mutex_;
  int free_ = kConcurrentCompiles;
  std::list<std::shared_ptr<Waiter>> queue_;
};

CompileGate& compile_gate() {
  static auto* gate = new CompileGate;  // never destroyed: compiles may end during exit
  return *gate;
}

// Creates the work directory and writes the entries in order; the first failure's text ends
// it. The bundle's data is let go as soon as it is on disk.
std::optional<std::string> write_bundle(const fs::path& work, std::vector<BundleFile>& entries,
                                        const BundleSpool* spool) {
  std::error_code ec;
  if (!work.parent_path().empty()) fs::create_directories(work.parent_path(), ec);
  if (ec) return os_error_text(ec);
  // The documents may be private: only their owner reads them while they compile.
  if (::mkdir(work.c_str(), 0700) != 0) return os_error_text({errno, std::generic_category()});
  std::vector<BundleFile> files = std::move(entries);
  for (auto& file : files) {
    if (!safe_relative_path(file.path) || is_program_config(file.path)) continue;
    const fs::path target = work / file.path;
    if (file.is_dir) {
      fs::create_directories(target, ec);
      if (ec) return os_error_text(ec);
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return os_error_text(ec);
    if (spool && spool->holds(file.data)) {
      // Decoded from the spool in pieces: a large file never sits in memory whole.
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return os_error_text({errno, std::generic_category()});
      std::error_code error = spool->write_decoded(file.data, fd);
      if (::close(fd) != 0 && !error) error = {errno, std::generic_category()};
      if (error) return os_error_text(error);
      continue;
    }
    auto bytes = crypto::base64_decode(file.data);  // none: not canonical, written empty
    std::string().swap(file.data);
    if (auto error = files::write_in_place(target, bytes.value_or(""))) return os_error_text(error);
  }
  return std::nullopt;
}

Compiled read_outputs(const fs::path& work, const std::string& stem, std::string kept_log) {
  Compiled compiled;
  auto log = files::read_file(work / (stem + ".log"));
  compiled.log = log && is_utf8(*log) ? std::move(*log) : std::move(kept_log);
  auto pdf = files::read_file(work / (stem + ".pdf"));
  if (pdf && !pdf->empty()) compiled.pdf = crypto::base64(*pdf);
  return compiled;
}

class Compile {
 public:
  Compile(const fs::path& work, const Bundle& bundle, std::string program, fs::path engine, const TexSetup& setup,
          std::optional<fs::path> sandbox)
      : work_(work),
        program_(std::move(program)),
        engine_(std::move(engine)),
        stem_(tex_stem(bundle.main)),
        setup_(setup),
        sandbox_(std::move(sandbox)) {
    if (program_ == "lualatex" && !sandbox_) engine_args_.assign(kUnconfinedLuaOptions.begin(), kUnconfinedLuaOptions.end());
    engine_args_.insert(engine_args_.end(), kEngineOptions.begin(), kEngineOptions.end());
    engine_args_.push_back(as_argument(bundle.main));
  }

  // Everything after the entries were written: the runs and the outputs.
  asio::awaitable<Outcome> run() {
    if (auto latexmk = setup_.find("latexmk")) {
      std::vector<std::string> args{latexmk_mode(program_, sandbox_.has_value())};
      args.insert(args.end(), kEngineOptions.begin(), kEngineOptions.end());
      args.push_back(engine_args_.back());
      if (auto failed = co_await run_tool(*latexmk, std::move(args), Keep::replace)) co_return Ended{*failed};
    } else if (auto failed = co_await run_engine_passes()) {
      co_return Ended{*failed};
    }
    co_return co_await runtime::run_blocking([&] { return read_outputs(work_, stem_, std::move(kept_)); });
  }

 private:
  enum class Keep { append, replace };

  // The error text of a failed run, or none with the output kept.
  asio::awaitable<std::optional<std::string>> run_tool(const fs::path& program, std::vector<std::string> args,
                                                       Keep keep) {
    auto ran = co_await run_tex_tool(work_, program, std::move(args), setup_.run_limit, sandbox_);
    if (auto* failure = std::get_if<TexFailure>(&ran)) co_return std::move(failure->text);
    auto& output = std::get<TexOutput>(ran).text;
    if (keep == Keep::append) kept_ += output;
    else kept_ = std::move(output);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> run_engine_passes() {
    if (auto failed = co_await run_tool(engine_, engine_args_, Keep::append)) co_return failed;
    int forced = 0;
    if (auto bibliography = co_await bibliography_program()) {
      std::vector<std::string> args{as_argument(stem_)};
      if (auto failed = co_await run_tool(*bibliography, std::move(args), Keep::append)) co_return failed;
      forced = kForcedRerunsAfterBibliography;
    }
    for (int reruns = 0; reruns < kMaxReruns; ++reruns) {
      if (forced == 0 && !(co_await log_asks_for_rerun())) break;
      if (auto failed = co_await run_tool(engine_, engine_args_, Keep::replace)) co_return failed;
      forced = std::max(0, forced - 1);
    }
    co_return std::nullopt;
  }

  // biber when biblatex left its control file, else bibtex when the .aux names a database.
  asio::awaitable<std::optional<fs::path>> bibliography_program() {
    const std::string aux = co_await runtime::run_blocking([&] { return read_text(work_ / (stem_ + ".aux")); });
    std::error_code ec;
    if (fs::exists(work_ / (stem_ + ".bcf"), ec)) co_return setup_.find("biber");
    if (aux.find("\\bibdata") != std::string::npos) co_return setup_.find("bibtex");
    co_return std::nullopt;
  }

  asio::awaitable<bool> log_asks_for_rerun() {
    const std::string log = co_await runtime::run_blocking([&] { return read_text(work_ / (stem_ + ".log")); });
    co_return std::any_of(kRerunPhrases.begin(), kRerunPhrases.end(),
                          [&](std::string_view phrase) { return log.find(phrase) != std::string::npos; });
  }

  const fs::path& work_;
  const std::string program_;
  const fs::path engine_;
  const std::string stem_;
  const TexSetup& setup_;
  const std::optional<fs::path> sandbox_;
  std::vector<std::string> engine_args_;
  std::string kept_;  // the log text when the .log cannot be read
};

json reply(Outcome outcome) {
  if (auto* compiled = std::get_if<Compiled>(&outcome)) {
    return json{{"ok", compiled->pdf.has_value()},
                {"pdf", compiled->pdf ? json(std::move(*compiled->pdf)) : json(nullptr)},
                {"log", std::string(log_tail(compiled->log))}};
  }
  auto& text = std::get<Ended>(outcome).text;
  if (text.starts_with("latex_")) return json{{"error", std::move(text)}};
  return json{{"ok", false}, {"pdf", nullptr}, {"log", std::move(text)}};
}

}  // namespace

void end_compiles() {
  process::kill_all();
  // A program killed a moment ago may still be writing: what it left is removed once more.
  for (const auto& path : live_work_dirs().take()) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::error_code ec;
      fs::remove_all(path, ec);
      if (!ec && !fs::exists(path, ec)) break;
    }
  }
}

std::string_view log_tail(std::string_view log, std::size_t limit) {
  if (log.size() <= limit) return log;
  std::size_t cut = log.size() - limit;
  while (cut < log.size() && (static_cast<unsigned char>(log[cut]) & 0xc0) == 0x80) ++cut;
  return log.substr(cut);
}

asio::awaitable<json> compile_latex(Bundle bundle, TexSetup setup, const BundleSpool* spool) {
  const std::string program = engine_program(bundle.engine);
  auto engine = setup.find(program);
  if (!engine) co_return json{{"error", "latex_local_missing"}};
  if (!safe_relative_path(bundle.main)) co_return json{{"error", "latex_no_main"}};

  auto slot = co_await compile_gate().enter();
  WorkDir work;
  Outcome outcome = Ended{};
  if (auto failed = co_await runtime::run_blocking([&] { return write_bundle(work.path(), bundle.files, spool); })) {
    outcome = Ended{std::move(*failed)};
  } else if (std::error_code ec; !fs::is_regular_file(work.path() / bundle.main, ec)) {
    outcome = Ended{"latex_no_main"};
  } else {
    std::optional<fs::path> sandbox;
    if (setup.sandbox) sandbox = co_await find_sandbox();
    Compile compile(work.path(), bundle, program, std::move(*engine), setup, std::move(sandbox));
    outcome = co_await compile.run();
  }
  co_await work.remove();
  co_return reply(std::move(outcome));
}

}  // namespace zelto::latex
