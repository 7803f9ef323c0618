// The test session itself (tests/harness/test-session.sh) and the HTTPS stand-in server: every
// other integration and GUI test relies on both, so their promises are checked here first.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/deadlines.h"
#include "support/stand_in_server.h"

// Declared here so that posix_spawnp can hand each child this process's own environment: the
// session's HOME, XDG folders and bus address.
extern char** environ;

namespace halvo::test {
namespace {

using Answer = StandInServer::Answer;

using namespace std::chrono_literals;
using namespace std::string_literals;

// HALVO_SOURCE_DIR comes from the build, so the script is run from the source tree rather than
// looked up on PATH.
const std::string kSession = std::string(HALVO_SOURCE_DIR) + "/tests/harness/test-session.sh";

// An unset variable and an empty one both come back as "", so a check like startsWith(home, "/")
// fails for either.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// rfind starting at position 0 can only match at index 0, so this is true exactly when text begins
// with prefix; an empty prefix always matches.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A child process with its standard input, output and error on pipes.
class Child {
 public:
  // Every pipe end is close-on-exec, so none leaks into the child; the three dup2 copies onto 0, 1
  // and 2 lose that flag and are the only ones that survive exec.
  explicit Child(const std::vector<std::string>& argv) {
    std::array<int, 2> in{}, out{}, err{};
    if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0 || pipe2(err.data(), O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // posix_spawnp wants char* const[]; the strings are not written to, and argv outlives the
    // call, so pointing at them is enough.
    std::vector<char*> args;
    for (const auto& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // posix_spawnp searches PATH for args[0], so plain names such as "sh" or "gdbus" work; it
    // returns an error number instead of setting errno.
    const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends so that the output pipes report end of file once every
    // process holding them has exited, and the child sees end of input after closeInput.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    // The error number is spawn's return value, hence strerror(spawned) and not errno.
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
  }

  // SIGKILL and waitpid leave no running or unreaped child behind when an assertion leaves a test
  // early; after finish, pid_ is -1 and this is skipped.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }

  // A copy would close the same descriptors and kill the same process twice.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // A pipe write may take fewer bytes than asked, so the loop resumes from the first byte not yet
  // written.
  void write(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(stdin_, data.data() + done, data.size() - done);
      if (n <= 0) {
        return;  // the child stopped reading; what it printed tells the test why
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Closing the write end gives the child end of file; -1 keeps the destructor from closing it
  // again.
  void closeInput() {
    close(stdin_);
    stdin_ = -1;
  }

  // Reads standard output up to the first newline, or everything when the child ends first.
  std::string readLine(std::chrono::milliseconds timeout) {
    // Stops as soon as a newline is buffered, when both outputs have closed, or at the timeout.
    drain(timeout, [this] { return out_.find('\n') != std::string::npos; });
    const auto end = out_.find('\n');
    // Without a newline, npos makes substr take the whole buffer and erase empty it; with out_ =
    // "a\nb" the line is "a" and "b" stays buffered.
    std::string line = out_.substr(0, end);
    out_.erase(0, end == std::string::npos ? out_.size() : end + 1);
    return line;
  }

  // What finish collects once the child has been reaped.
  struct Result {
    int exitCode = -1;  // 128 + signal when a signal ended it
    // Whether everything holding its outputs (it, and whatever it started) had ended before the
    // timeout.
    bool ended = false;
    // All of standard output not already taken by readLine.
    std::string out;
    std::string err;
  };

  // Reads both outputs until the child closes them, then reaps it; kills it past the timeout.
  Result finish(std::chrono::milliseconds timeout = kHangLimit) {
    // Input is closed first so that a child that reads until end of input, such as openssl
    // s_client, can finish.
    closeInput();
    // The predicate never stops the loop, so it runs until both outputs close or the time is up.
    drain(timeout, [] { return false; });
    int status = 0;
    // Outputs stay open while any process holding them lives, so a leftover such as the sleep a
    // shell started leaves ended false.
    const bool ended = stdout_ < 0 && stderr_ < 0;
    if (!ended) {
      // Only the direct child is killed, which lets waitpid below return.
      kill(pid_, SIGKILL);
    }
    waitpid(pid_, &status, 0);
    pid_ = -1;
    Result result;
    // A child ended by SIGTERM (15) reports 143, the number a shell uses for the same end.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.ended = ended;
    result.out = std::move(out_);
    result.err = std::move(err_);
    return result;
  }

 private:
  // Done is any callable returning bool, checked before each poll.
  template <typename Done>
  void drain(std::chrono::milliseconds timeout, Done done) {
    // One deadline for the whole call, so each poll waits only for the time left rather than the
    // full timeout again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && (stdout_ >= 0 || stderr_ >= 0)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return;
      }
      // A descriptor already set to -1 is ignored by poll, so a closed output simply never
      // reports.
      std::array<pollfd, 2> fds{pollfd{stdout_, POLLIN, 0}, pollfd{stderr_, POLLIN, 0}};
      // On EINTR the loop goes round again; any other poll failure gives up.
      if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return;
      }
      readInto(fds[0], stdout_, out_);
      readInto(fds[1], stderr_, err_);
    }
  }

  // Reads at most one buffer per ready descriptor; a larger output is taken over later loop turns.
  static void readInto(const pollfd& fd, int& owned, std::string& into) {
    // POLLHUP and POLLERR count too, since a pipe whose writers are gone may report only those,
    // and the read then returns 0.
    if (owned < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      return;
    }
    std::array<char, 8192> buffer{};
    const ssize_t n = read(owned, buffer.data(), buffer.size());
    if (n > 0) {
      into.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(owned);
      owned = -1;
    }
  }

  // -1 marks a process not running and a descriptor not open; the destructor and finish rely on
  // that.
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  std::string err_;
};

// All input is written before any output is read, then finish applies the default kHangLimit.
Child::Result run(const std::vector<std::string>& argv, const std::string& input = "") {
  Child child(argv);
  child.write(input);
  return child.finish();
}

// --- The session's environment -------------------------------------------------------------------

TEST(TestSession, HomeAndXdgFoldersArePrivate) {
  // Every later path check is built on this value, so it must be absolute.
  const std::string home = env("HOME");
  ASSERT_TRUE(startsWith(home, "/")) << home;
  // The passwd entry gives the account's real home, independent of whatever the environment says.
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_NE(home, account->pw_dir) << "the session must not use the account's own HOME";

  // The prefix includes the slash, so a HOME of /h does not accept a folder such as /hx.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
    SCOPED_TRACE(name);
    const std::string folder = env(name);
    EXPECT_TRUE(startsWith(folder, home + "/")) << folder;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }

  struct stat runtime {};
  // stat of an empty path fails, so an unset XDG_RUNTIME_DIR fails here instead of passing the
  // mode check.
  ASSERT_EQ(stat(env("XDG_RUNTIME_DIR").c_str(), &runtime), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(runtime.st_mode & 07777, 0700U);
  EXPECT_EQ(runtime.st_uid, getuid());

  // No way back to the caller's desktop, and no accessibility bus or shader cache outside HOME.
  EXPECT_EQ(std::getenv("DISPLAY"), nullptr);
  EXPECT_EQ(std::getenv("WAYLAND_DISPLAY"), nullptr);
  EXPECT_EQ(env("NO_AT_BRIDGE"), "1");
  EXPECT_EQ(env("MESA_SHADER_CACHE_DISABLE"), "true");
}

// Deleters for unique_ptr, so GLib objects are released on every way out, ASSERT returns and
// exceptions included.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// NO_AUTO_START keeps the call from starting a service just to answer it; a failed call throws
// with the method name and GLib's message.
VariantPtr busCall(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                   const char* method, GVariant* parameters) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters, nullptr,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                               static_cast<gint>(kHangLimit.count()), nullptr, &raw));
  // Held so the error is freed on return as well as after its message has gone into the exception.
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (!reply) {
    throw std::runtime_error(std::string(method) + ": " + error->message);
  }
  return reply;
}

TEST(TestSession, SessionBusIsPrivateAndHasAnUnlockedKeyring) {
  // The bus socket must sit inside the runtime folder the previous test checks is private.
  EXPECT_TRUE(startsWith(env("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + env("XDG_RUNTIME_DIR") + "/"))
      << env("DBUS_SESSION_BUS_ADDRESS");

  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  std::unique_ptr<GError, ErrorFree> error(raw);
  // gtest streams the message only when the assertion fails, which is the only case where error is
  // set.
  ASSERT_TRUE(bus) << error->message;

  // An owner of the secrets name means a keyring daemon is already running on this bus.
  const auto owned = busCall(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"));
  gboolean hasOwner = FALSE;
  g_variant_get(owned.get(), "(b)", &hasOwner);
  EXPECT_TRUE(hasOwner);

  // Nothing installed on the machine can be started on this bus behind a test's back.
  const auto activatable = busCall(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ListActivatableNames", nullptr);
  // The list must hold nothing but the bus's own name.
  std::vector<std::string> names;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(activatable.get(), "(as)", &iter);
  // With "&s" the string is borrowed until the next iteration, so emplace_back copies it before
  // then.
  while (g_variant_iter_loop(iter, "&s", &name)) {
    names.emplace_back(name);
  }
  g_variant_iter_free(iter);
  // A single reply element, so nothing installed can be activated.
  EXPECT_EQ(names, std::vector<std::string>{"org.freedesktop.DBus"});

  // The reply to Properties.Get is a tuple around a variant that holds the boolean.
  const auto locked = busCall(bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
                              "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
  GVariant* value = nullptr;
  g_variant_get(locked.get(), "(v)", &value);
  // g_variant_get with "(v)" returns a new reference, which held releases.
  VariantPtr held(value);
  EXPECT_FALSE(g_variant_get_boolean(held.get()));
}

// --- The session script from outside ---------------------------------------------------------------

struct SessionCase {
  // Shown as the case's name by PrintTo.
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> command;
  // The exit status the script must pass back from the command.
  int exitCode;
  // A substring expected in standard output; an empty one is always found.
  const char* output;
};

// ctest names each case after what this prints.
void PrintTo(const SessionCase& c, std::ostream* out) { *out << c.name; }

// Runs one SessionCase per instance of the test.
class SessionOptions : public testing::TestWithParam<SessionCase> {};

// The script gets its options, then "--", then the command to run inside the session.
TEST_P(SessionOptions, GiveTheCommandWhatTheyPromise) {
  const auto& c = GetParam();
  std::vector<std::string> argv{kSession};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back("--");
  argv.insert(argv.end(), c.command.begin(), c.command.end());
  const auto result = run(argv);
  // On failure both messages carry standard error, where the script and the command report
  // problems.
  EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
  EXPECT_NE(result.out.find(c.output), std::string::npos) << result.out << result.err;
}

// Each gdbus case calls a method on the session's own bus.
const std::vector<std::string> kGdbusSession{"gdbus", "call", "--session"};

// rest is taken by value and appended after the shared prefix.
std::vector<std::string> gdbus(std::vector<std::string> rest) {
  auto argv = kGdbusSession;
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// Each case turns on one option and checks it through a command inside the session: the keyring's
// Locked property, whether the secrets name has an owner, a window manager on the root window, the
// TLS files, and the exit code.
INSTANTIATE_TEST_SUITE_P(
    TestSession, SessionOptions,
    testing::Values(
        SessionCase{"LockedKeyring",
                    {"--keyring=locked"},
                    gdbus({"--dest", "org.freedesktop.secrets", "--object-path",
                           "/org/freedesktop/secrets/collection/login", "--method",
                           "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"}),
                    0,
                    "(<true>,)"},
        SessionCase{"NoKeyring",
                    {"--keyring=none"},
                    gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                           "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"}),
                    0,
                    "(false,)"},
        SessionCase{"DisplayWithWindowManager",
                    {"--display"},
                    {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
                    0,
                    "window id"},
        SessionCase{"TlsFolder",
                    {"--tls"},
                    {"sh", "-c",
                     "cd \"$HALVO_TEST_TLS_DIR\" && ls ca.pem server.pem server.key untrusted-ca.pem "
                     "untrusted-server.pem untrusted-server.key && echo complete"},
                    0,
                    "complete"},
        SessionCase{"ExitCodePassesThrough", {}, {"sh", "-c", "exit 3"}, 3, ""}));

TEST(TestSession, RemovesItsFoldersWhenTheCommandEndsOrIsInterrupted) {
  // The command prints its HOME and exits at once; by the time run returns, that folder must be
  // gone.
  const auto ended = run({kSession, "--tls", "--", "sh", "-c", "echo \"$HOME\""});
  ASSERT_EQ(ended.exitCode, 0) << ended.err;
  // Up to the first newline, the same line readLine would return.
  const std::string endedHome = ended.out.substr(0, ended.out.find('\n'));
  ASSERT_TRUE(startsWith(endedHome, "/")) << ended.out;
  EXPECT_FALSE(std::filesystem::exists(endedHome));

  // The command would run for ten minutes; only the signal can end it within the wait below.
  Child interrupted({kSession, "--tls", "--", "sh", "-c", "echo \"$HOME\"; exec sleep 600"});
  // Waiting for the HOME line makes sure the folders exist before the signal is sent.
  const std::string home = interrupted.readLine(kHangLimit);
  ASSERT_TRUE(std::filesystem::is_directory(home)) << home;
  // The signal goes to the script, not to the sleep it started.
  kill(interrupted.pid(), SIGTERM);
  const auto result = interrupted.finish(kHangLimit);
  // ended is true only if the sleep holding the outputs was stopped as well.
  EXPECT_TRUE(result.ended) << "the command was not stopped";
  // 143 whether the script dies from the signal or exits with that number itself.
  EXPECT_EQ(result.exitCode, 128 + SIGTERM) << result.err;
  EXPECT_FALSE(std::filesystem::exists(home));
}

// Display numbers are shared by every X server on a machine, and a server that is going away
// holds its number for a moment: each session's display must be its own, so that sessions that
// start and end beside each other never meet.
TEST(TestSession, EachDisplaySessionHasItsOwnDisplay) {
  // If private mount and network namespaces cannot be had either directly or through a user
  // namespace, the sessions here would share display numbers, so the test is skipped.
  if (run({"unshare", "--mount", "--net", "true"}).exitCode != 0 &&
      run({"unshare", "--user", "--map-root-user", "--mount", "--net", "true"}).exitCode != 0) {
    GTEST_SKIP() << "this machine refuses private namespaces; sessions share its display numbers";
  }
  // The holder keeps one display session alive while the others start beside it.
  Child holder({kSession, "--display", "--", "sh", "-c", "echo \"$DISPLAY\"; exec sleep 600"});
  const std::string held = holder.readLine(kHangLimit);
  ASSERT_TRUE(startsWith(held, ":")) << held;

  // Once with the display alone and once with TLS as well; the trace shows 1 or 2 options.
  for (const auto& options : {std::vector<std::string>{"--display"}, std::vector<std::string>{"--tls", "--display"}}) {
    SCOPED_TRACE(options.size());
    std::vector<std::string> argv{kSession};
    argv.insert(argv.end(), options.begin(), options.end());
    // Prints DISPLAY, lists the X socket folder, and counts the lines where xprop found a window
    // manager.
    argv.insert(argv.end(), {"--", "sh", "-c",
                             "echo \"$DISPLAY\"; ls -A /tmp/.X11-unix; "
                             "xprop -root _NET_SUPPORTING_WM_CHECK | grep -c 'window id'"});
    // With a held display of ":5" the expected output is ":5\nX5\n1\n".
    const auto result = run(argv);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The same number as the session beside it, on a socket folder that holds its own alone.
    EXPECT_EQ(result.out, held + "\nX" + held.substr(1) + "\n1\n") << result.err;
  }

  // The holder is stopped, and its sleep with it, before the test ends.
  kill(holder.pid(), SIGTERM);
  const auto ended = holder.finish(kHangLimit);
  EXPECT_TRUE(ended.ended);
}

// An X server that resets when its last client leaves closes the connections still in their
// set-up, so a client arriving just then is refused; before the window manager runs, the
// session's own readiness probe is such a last client. The session's server never resets: what
// a client left on the root window outlives every client, the window manager among them.
TEST(TestSession, TheDisplayOutlivesItsLastClient) {
  // Sets a property on the root window, kills the window manager's client, waits until its window
  // is gone, then reads the property; exit 3 or 4 marks which step failed.
  const auto result = run({kSession, "--display", "--", "sh", "-c",
                           "wm=$(xprop -root _NET_SUPPORTING_WM_CHECK | sed -n 's/.*window id # //p'); "
                           "xprop -root -f HALVO_KEPT 8s -set HALVO_KEPT kept || exit 3; "
                           // The window manager's connection ends; the one that ended it leaves.
                           "xkill -id \"$wm\" >/dev/null || exit 4; "
                           "while xwininfo -id \"$wm\" >/dev/null 2>&1; do :; done; "
                           "xprop -root HALVO_KEPT"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The property outlived both the client that set it and the window manager.
  EXPECT_EQ(result.out, "HALVO_KEPT(STRING) = \"kept\"\n") << result.err;
}

// --- The stand-in server over TLS --------------------------------------------------------------------

// openssl's own client for one TLS connection to `server`, verifying against the system bundle,
// which holds the session's test CA; what it reads on its input goes to the server.
std::vector<std::string> tlsClient(const StandInServer& server,
                                   const std::vector<std::string>& verify = {"-verify_ip", "127.0.0.1"}) {
  // -quiet keeps session details out of standard output, so out holds only the server's bytes;
  // -verify_return_error makes a failed verification abort the connection.
  std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-quiet", "-connect",
                                "127.0.0.1:" + std::to_string(server.port()), "-CAfile",
                                "/etc/ssl/certs/ca-certificates.crt", "-verify_return_error"};
  argv.insert(argv.end(), verify.begin(), verify.end());
  return argv;
}

// Sends RAW over one TLS connection and returns what came back.
Child::Result overTls(const StandInServer& server, const std::string& raw,
                       const std::vector<std::string>& verify = {"-verify_ip", "127.0.0.1"}) {
  // Default verification checks the certificate against the address 127.0.0.1.
  return run(tlsClient(server, verify), raw);
}

TEST(StandInServer, PlaysScriptedAnswersInOrderAndRecordsTheRequests) {
  StandInServer server;
  EXPECT_EQ(server.origin(), "https://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(server.localhostOrigin(), "https://localhost:" + std::to_string(server.port()));
  // Two answers for GET /items, played in order.
  server.route("GET", "/items", {Answer().body("first"), Answer().status(201).body("again")});

  // Five requests on one connection; the "s" suffix keeps the NUL in the POST body, which a plain
  // C string would end at.
  const auto result = overTls(server,
                               "GET /items?page=1 HTTP/1.1\r\nHost: a\r\nX-Zulu: 1\r\nX-Alpha: 2\r\n\r\n"
                               "GET /items HTTP/1.1\r\nHost: a\r\n\r\n"
                               "GET /items HTTP/1.1\r\nHost: a\r\n\r\n"
                               "POST /items HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n\x01\x00\xff\n"
                               "GET /other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"s);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::vector<std::string> statusLines;
  // Each search starts one byte past the previous match, so every status line is collected once.
  for (std::size_t at = result.out.find("HTTP/1.1 "); at != std::string::npos;
       at = result.out.find("HTTP/1.1 ", at + 1)) {
    statusLines.push_back(result.out.substr(at, result.out.find("\r\n", at) - at));
  }
  // The last scripted answer repeats; the route is per method, and other paths have none.
  EXPECT_EQ(statusLines, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 201 Created", "HTTP/1.1 201 Created",
                                                   "HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found"}));
  EXPECT_NE(result.out.find("\r\n\r\nfirst"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\r\n\r\nagain"), std::string::npos) << result.out;

  const auto requests = server.requests();
  // The two requests with no route are recorded as well.
  ASSERT_EQ(requests.size(), 5U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/items?page=1");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Headers are kept as sent, in order and with their case.
  EXPECT_EQ(requests[0].headers, (Headers{{"Host", "a"}, {"X-Zulu", "1"}, {"X-Alpha", "2"}}));
  // The lookup matches the name whatever its case.
  EXPECT_EQ(requests[0].header("x-alpha"), "2");
  EXPECT_EQ(requests[3].method, "POST");
  // The length argument is needed so the string keeps its NUL byte.
  EXPECT_EQ(requests[3].body, std::string("\x01\x00\xff\n", 4));
  EXPECT_EQ(requests[4].path, "/other");

  // clear empties the record of requests.
  server.clear();
  EXPECT_TRUE(server.requests().empty());
}

// One answer and the exact bytes a client receives for it.
struct WireCase {
  const char* name;
  Answer answer;
  std::string expected;  // everything the client receives, to the end of the connection
};

void PrintTo(const WireCase& c, std::ostream* out) { *out << c.name; }

class StandInWire : public testing::TestWithParam<WireCase> {};

// Connection: close makes the server end the connection after one answer, so out is everything it
// sent.
TEST_P(StandInWire, SendsTheAnswerAsScripted) {
  StandInServer server;
  server.route("GET", "/x", {GetParam().answer});
  const auto result = overTls(server, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(result.out, GetParam().expected) << result.err;
}

// Chunked splits 11 bytes at 5 into 5, 5 and 1 before the 0 chunk; an empty body gets
// Content-Length 0; dropAfterBytes counts body bytes only, so 7 leaves 5 plus "fg"; 99 past a
// 3-byte body leaves out only the final 0 chunk.
INSTANTIATE_TEST_SUITE_P(
    StandInServer, StandInWire,
    testing::Values(
        WireCase{"Length", Answer().contentType("text/plain").body("hello"),
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
        WireCase{"Chunked", Answer().body("hello world").mode(Answer::Mode::chunked).chunkSize(5),
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "5\r\nhello\r\n5\r\n worl\r\n1\r\nd\r\n0\r\n\r\n"},
        WireCase{"RedirectWithCookiesAndHeadersInOrder",
                 Answer().status(302).location("/next").setCookie("a=1").setCookie("b=2").header("X-Zulu", "z").header(
                     "X-Alpha", "a"),
                 "HTTP/1.1 302 Found\r\nLocation: /next\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Zulu: z\r\n"
                 "X-Alpha: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        WireCase{"DeclaredLengthReplacesTheFraming", Answer().header("Content-Length", "9").body("abc").dropAfterBytes(3),
                 "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nabc"},
        WireCase{"DropMidBody", Answer().bodySize(40).dropAfterBytes(10),
                 "HTTP/1.1 200 OK\r\nContent-Length: 40\r\nConnection: close\r\n\r\nabcdefghij"},
        WireCase{"DropMidChunk", Answer().bodySize(12).mode(Answer::Mode::chunked).chunkSize(5).dropAfterBytes(7),
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "5\r\nabcde\r\n5\r\nfg"},
        WireCase{"DropBeforeTheLastChunk", Answer().body("abc").mode(Answer::Mode::chunked).dropAfterBytes(99),
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n"}));

// The clock starts before the client does, so the measured time includes the scripted delay.
TEST(StandInServer, DelaysTheHeadAsScripted) {
  StandInServer server;
  server.route("GET", "/slow", {Answer().delayBeforeHead(300ms)});
  const auto start = std::chrono::steady_clock::now();
  const auto result = overTls(server, "GET /slow HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // At least 300ms, since the head waits that long before it is sent.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(startsWith(result.out, "HTTP/1.1 200 OK\r\n")) << result.out << result.err;
  // The request counts as arrived before its answer is played.
  EXPECT_EQ(server.requests().size(), 1U);
}

// Which certificate the server presents, how the client checks it, and whether that check
// succeeds.
struct CertificateCase {
  const char* name;
  StandInServer::Certificate certificate;
  std::vector<std::string> verify;
  bool verifies;
};

void PrintTo(const CertificateCase& c, std::ostream* out) { *out << c.name; }

class StandInCertificates : public testing::TestWithParam<CertificateCase> {};

// Trusted cases get 404 because no route is set; the untrusted one fails verification against the
// bundle and receives nothing.
TEST_P(StandInCertificates, VerifyOnlyThroughTheSessionCa) {
  StandInServer server(GetParam().certificate);
  const auto result = overTls(server, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", GetParam().verify);
  if (GetParam().verifies) {
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(startsWith(result.out, "HTTP/1.1 404 Not Found\r\n")) << result.out;
  } else {
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.err.find("unable to get local issuer certificate"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// One certificate checked by address and by name, and one from the untrusted CA.
INSTANTIATE_TEST_SUITE_P(
    StandInServer, StandInCertificates,
    testing::Values(
        CertificateCase{"TrustedForAddress", StandInServer::Certificate::trusted, {"-verify_ip", "127.0.0.1"}, true},
        CertificateCase{"TrustedForLocalhost", StandInServer::Certificate::trusted, {"-verify_hostname", "localhost"},
                        true},
        CertificateCase{"Untrusted", StandInServer::Certificate::untrusted, {"-verify_ip", "127.0.0.1"}, false}));

// The scripted route wins over the handler for its own path, and "/apiary" falls outside the
// "/api/" prefix, so it gets 404.
TEST(StandInServer, HandlersAnswerBeneathTheirPathAfterScriptedRoutes) {
  StandInServer server;
  server.handler("/api/", "echo", {{"status", 202}});
  server.route("GET", "/api/scripted", {Answer().status(299)});

  const auto result = overTls(server,
                               "PUT /api/items/7 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"
                               "GET /api/scripted HTTP/1.1\r\nHost: a\r\n\r\n"
                               "GET /apiary HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // The handler's configured status, 202, reaches the client.
  EXPECT_NE(result.out.find("HTTP/1.1 202 Accepted\r\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(R"("path": "/api/items/7")"), std::string::npos) << result.out;
  // The echoed body appears base64-encoded.
  EXPECT_NE(result.out.find(R"("bodyBase64": "aGk=")"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("HTTP/1.1 299 "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << result.out;
}

TEST(StandInServer, AwaitsRequestsUntilTheyHaveArrived) {
  StandInServer server;
  // Nothing comes: refused once its time is up, and the server keeps serving.
  EXPECT_THROW(server.awaitRequests(1, 100ms), std::runtime_error);

  // The client stays open so that awaitRequests waits on a request still being served.
  Child client(tlsClient(server));
  client.write("GET /first HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // With the default timeout this returns once the request has arrived.
  const auto requests = server.awaitRequests(1);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/first");
  // finish closes the client's input and reads the answer the server sent after the request was
  // recorded.
  const auto result = client.finish();
  EXPECT_TRUE(startsWith(result.out, "HTTP/1.1 404 Not Found\r\n")) << result.out << result.err;
}

TEST(StandInServer, RefusedCommandsThrow) {
  StandInServer server;
  // A response with a key the server refuses.
  EXPECT_THROW(server.command({{"cmd", "route"}, {"method", "GET"}, {"path", "/x"}, {"responses", {{{"bodySzie", 1}}}}}),
               std::runtime_error);
  // An unknown handler name is refused.
  EXPECT_THROW(server.handler("/x", "no-such-handler"), std::runtime_error);
  // A handler command for a path with no handler is refused.
  EXPECT_THROW(server.command({{"cmd", "handlerCommand"}, {"path", "/nowhere"}}), std::runtime_error);
  // A route with no answers is refused.
  EXPECT_THROW(server.route("GET", "/x", {}), std::runtime_error);
  // The server keeps serving after a refusal.
  server.route("GET", "/x", {Answer().status(204)});
  EXPECT_NE(overTls(server, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").out.find("204"),
            std::string::npos);
}

TEST(StandInServer, HoldsAnAnswerUntilItsNameIsReleased) {
  StandInServer server;
  // This answer waits until release("gate") is called.
  server.route("GET", "/held", {Answer().holdUntilReleased("gate").body("late")});
  Child held(tlsClient(server));
  held.write("GET /held HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // The held request has reached the server before the other connection and the release.
  server.awaitRequests(1);
  // Other connections are answered meanwhile.
  EXPECT_TRUE(startsWith(overTls(server, "GET /other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").out,
                         "HTTP/1.1 404 Not Found\r\n"));

  // Releasing lets the held answer go out on the first connection.
  server.release("gate");
  const auto result = held.finish();
  EXPECT_TRUE(startsWith(result.out, "HTTP/1.1 200 OK\r\n")) << result.out << result.err;
  EXPECT_NE(result.out.find("\r\n\r\nlate"), std::string::npos) << result.out;
  // A released name holds nothing back any more.
  EXPECT_NE(overTls(server, "GET /held HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").out.find("late"),
            std::string::npos);
}

}  // namespace
}  // namespace halvo::test
