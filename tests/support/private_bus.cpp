/*
 * Starts dbus-daemon, gnome-keyring-daemon and secret-tool as child processes and gives test
 * doubles a bus connection and a loop thread. spawn starts the children, with pipes or log files
 * in place of the test's own streams; the daemons are stopped with SIGTERM and reaped, while
 * secret-tool runs to its end. PrivateBus must come first, since it exports the address that the
 * keyring daemon and secret-tool inherit through the environment. Readiness is found by polling
 * wait_for_name, which both daemon constructors do before they return.
 */
#include "support/private_bus.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace zelto::testing {
namespace {

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end, when asked for
  int stdout_fd = -1;  // read end, when asked for
};

// Starts `argv` with the current environment. Standard output goes to a pipe or to `log_path`.
Child spawn(const std::vector<std::string>& argv, bool pipe_stdin, bool pipe_stdout,
            const std::string& log_path = "/dev/null") {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Close-on-exec keeps the raw pipe ends out of the child, which gets only the copies made by
  // dup2. Holding its own write end, it would never see the end of its input.
  if ((pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard output and error may open the same log separately; O_APPEND keeps one from
  // overwriting the other.
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  // Returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_stdin) ::close(in[0]), child.stdin_fd = in[1];
  // The parent must let go of the write end: with it open, read_all_and_close would wait for an
  // end of file that never comes.
  if (pipe_stdout) ::close(out[1]), child.stdout_fd = out[0];
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return child;
}

// Closing is what tells the child its input is complete. A short write goes on with the rest: 4 of
// 10 bytes taken leaves 6 for the next round.
void write_and_close(int fd, const std::string& data) {
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string read_all_and_close(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid) {
  // kill would take 0 or -1 as a whole group of processes, so a child that never started is
  // skipped.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  wait_exit(pid);
}

// For "lookup" and {service: demo} this gives secret-tool lookup service demo. No shell is
// involved, so the blank in the label needs no quotes.
std::vector<std::string> secret_tool(const std::string& verb, const SecretAttributes& attributes) {
  std::vector<std::string> argv{"secret-tool", verb};
  if (verb == "store") argv.push_back("--label=test entry");
  for (const auto& [name, value] : attributes) {
    argv.push_back(name);
    argv.push_back(value);
  }
  return argv;
}

}  // namespace

PrivateBus::PrivateBus(TempHome& home) {
  auto socket = home.root() / "bus.sock";
  address_ = "unix:path=" + socket.string();
  // No <servicedir>: nothing is activated on this bus.
  write_text(home.root() / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>" + address_ + "</listen>"
             "<auth>EXTERNAL</auth>"
             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // --nofork keeps the daemon in the spawned process, so pid_ is the one to stop.
  pid_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + (home.root() / "bus.conf").string()}, false, false,
               (home.root() / "bus.log").string())
             .pid;
  home.set_env("DBUS_SESSION_BUS_ADDRESS", address_);
  // The bus owns this name itself, so the wait ends with the first connection that gets an answer.
  if (!wait_for_name("org.freedesktop.DBus")) throw std::runtime_error("private bus did not start");
}

PrivateBus::~PrivateBus() {
  // GIO ends the process when its session connection closes; the code under test may hold one.
  if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(session, FALSE);
    g_object_unref(session);
  }
  // Only after exit-on-close is off, or the daemon's end would take the test process with it.
  stop(pid_);
}

::testing::AssertionResult PrivateBus::wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  GDBusConnection* connection = nullptr;
  std::string last_error = "not tried";
  while (std::chrono::steady_clock::now() < deadline) {
    GError* error = nullptr;
    // A failed connect is tried again, as the socket may not exist yet; a good connection is kept
    // for the next rounds. The call below runs only with a connection, so at most one of the two
    // sets error.
    if (!connection)
      connection = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    if (connection) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
          g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
      if (reply) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (owned) {
          g_dbus_connection_close_sync(connection, nullptr, nullptr);
          g_object_unref(connection);
          return ::testing::AssertionSuccess();
        }
        last_error = "no owner yet";
      }
    }
    if (error) {
      last_error = error->message;
      g_error_free(error);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (connection) g_object_unref(connection);
  return ::testing::AssertionFailure() << name << " has no owner on " << address_ << ": " << last_error;
}

// The flags make the connection authenticate as a client and register with the bus, which gives it
// a unique name. The caller must unref it.
GDBusConnection* PrivateBus::connect() const {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot connect to " + address_ + ": " + message);
  }
  return connection;
}

void request_name(GDBusConnection* connection, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (!reply) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot own " + name + ": " + message);
  }
  g_variant_unref(reply);
}

// context_ is declared before loop_, so it exists when the loop is built on it.
LoopThread::LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

LoopThread::~LoopThread() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void LoopThread::start(const std::function<void()>& setup) {
  g_main_context_push_thread_default(context_);
  // Runs on the caller's thread before the loop's thread exists, so what it writes needs no lock.
  setup();
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

void LoopThread::stop() {
  // Makes a second stop do nothing: an owner may stop early, and the destructor stops again.
  if (!thread_.joinable()) return;
  // Quit from inside the loop: a quit before the thread started running it would be lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  thread_.join();
}

KeyringDaemon::KeyringDaemon(TempHome& home, const PrivateBus& bus, Login login) {
  auto runtime = home.root() / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // Set before spawn, which passes on the environment as it is at that moment.
  home.set_env("XDG_RUNTIME_DIR", runtime.string());
  std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (login == Login::unlocked) argv.push_back("--unlock");
  Child child = spawn(argv, true, false, (home.root() / "keyring.log").string());
  pid_ = child.pid;
  // With --unlock the daemon reads the password up to the end of its input, so the pipe has to be
  // closed before the wait.
  write_and_close(child.stdin_fd, login == Login::unlocked ? "test keyring password" : "");
  if (!bus.wait_for_name("org.freedesktop.secrets")) throw std::runtime_error("keyring daemon did not start");
}

KeyringDaemon::~KeyringDaemon() { stop(pid_); }

namespace {
// Runs on GDBus's worker thread, hence the atomic counter. Returning null drops the message, which
// the filter then has to unref itself. Other messages pass, such as the reply request_name waits
// for.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer calls) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    ++*static_cast<std::atomic<std::size_t>*>(calls);
    g_object_unref(message);
    return nullptr;
  }
  return message;
}
}  // namespace

SilentSecretService::SilentSecretService(const PrivateBus& bus) {
  connection_ = bus.connect();
  // Installed before the name is taken; otherwise GDBus could answer an early call with an error.
  filter_ = g_dbus_connection_add_filter(connection_, drop_calls, &calls_, nullptr);
  request_name(connection_, "org.freedesktop.secrets");
}

SilentSecretService::~SilentSecretService() {
  g_dbus_connection_remove_filter(connection_, filter_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

::testing::AssertionResult store_secret(const SecretAttributes& attributes, const std::string& secret) {
  Child child = spawn(secret_tool("store", attributes), true, false);
  // The secret goes through standard input, and secret-tool stores it once that ends, so the close
  // must come before wait_exit.
  write_and_close(child.stdin_fd, secret);
  int rc = wait_exit(child.pid);
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "secret-tool store exited with " << rc;
}

std::optional<std::string> lookup_secret(const SecretAttributes& attributes) {
  Child child = spawn(secret_tool("lookup", attributes), false, true);
  // Read before waiting: a child blocked on a full pipe would not exit.
  std::string out = read_all_and_close(child.stdout_fd);
  if (wait_exit(child.pid) != 0) return std::nullopt;
  return out;
}

}  // namespace zelto::testing
