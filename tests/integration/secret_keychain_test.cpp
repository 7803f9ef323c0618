#include "platform/linux/secret_keychain.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/sleep.h"
#include "base/spawn.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_ptr.h"
#include "support/deadlines.h"
#include "support/memory_keychain.h"  // prints statuses by name
#include "support/run_on_loop.h"

// Each test runs as its own process inside tests/harness/test-session.sh: a throwaway HOME, a
// private session bus and an unlocked gnome-keyring. Tests that lock the keyring or change the
// session bus rely on that.

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <typename T>
struct ObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref<T>>;

using ErrorPtr = GErrorPtr;

struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

using StringPtr = GCharPtr;

struct StrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

std::string unhex(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

const char* statusName(KeychainStatus status) {
  switch (status) {
    case KeychainStatus::success:
      return "success";
    case KeychainStatus::itemNotFound:
      return "itemNotFound";
    case KeychainStatus::failure:
      return "failure";
  }
  return "?";
}

std::string allByteValues(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i * 7 % 256);
  }
  return bytes;
}

// Writing to the keyring, and above all locking it, is only done in a throwaway session: never
// in the keyring of the developer who runs the binary by hand.
bool inThrowawaySession() {
  const char* home = std::getenv("HOME");
  const passwd* account = ::getpwuid(::geteuid());
  return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr && home != nullptr &&
         (account == nullptr || account->pw_dir == nullptr || fs::path(home) != account->pw_dir);
}

ObjectPtr<GDBusConnection> sessionBus() {
  GError* error = nullptr;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  const ErrorPtr owned(error);
  EXPECT_TRUE(bus) << (error ? error->message : "");
  return bus;
}

// Watches what this process sends on the session bus for anything that brings up a keyring
// dialog: a prompt being shown, an unlock, or a new collection.
class PromptWatch {
 public:
  explicit PromptWatch(GDBusConnection* bus)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        filter_(g_dbus_connection_add_filter(bus, &PromptWatch::filter, this, nullptr)) {}
  PromptWatch(const PromptWatch&) = delete;
  PromptWatch& operator=(const PromptWatch&) = delete;
  ~PromptWatch() { g_dbus_connection_remove_filter(bus_.get(), filter_); }

  std::vector<std::string> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer self) {
    if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const std::string interface = g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "";
      const std::string member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
      if (interface == "org.freedesktop.Secret.Prompt" ||
          (interface == "org.freedesktop.Secret.Service" &&
           (member == "Unlock" || member == "CreateCollection"))) {
        auto* watch = static_cast<PromptWatch*>(self);
        const std::lock_guard lock(watch->mutex_);
        watch->seen_.push_back(interface + "." + member);
      }
    }
    return message;
  }

  ObjectPtr<GDBusConnection> bus_;
  guint filter_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

class SecretKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inThrowawaySession()) {
      GTEST_SKIP() << "needs a throwaway session: run it through tests/harness/test-session.sh";
    }
    bus_ = sessionBus();
    ASSERT_TRUE(bus_);
    watch_ = std::make_unique<PromptWatch>(bus_.get());
  }

  void TearDown() override {
    if (watch_) {
      EXPECT_EQ(watch_->seen(), std::vector<std::string>{});
    }
  }

  GDBusConnection* bus() const { return bus_.get(); }

  const KeychainQuery shared{KeychainSchema::shared, "com.vantrel.Halvo.installation-renewal",
                             "state", "com.vantrel.Halvo.shared"};
  const KeychainQuery native{KeychainSchema::native, "com.vantrel.Halvo.native", "installation", ""};

 private:
  ObjectPtr<GDBusConnection> bus_;
  std::unique_ptr<PromptWatch> watch_;
};

struct StoredItem {
  std::map<std::string, std::string> attributes;
  std::string label;
};

VariantPtr callSecretService(GDBusConnection* bus, const char* path, const char* interface,
                             const char* method, GVariant* parameters, const char* replyType) {
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface,
                                               method, parameters, G_VARIANT_TYPE(replyType),
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
  const ErrorPtr owned(error);
  EXPECT_TRUE(reply) << method << ": " << (error ? error->message : "");
  return reply;
}

VariantPtr itemProperty(GDBusConnection* bus, const char* item, const char* name) {
  auto reply = callSecretService(bus, item, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.freedesktop.Secret.Item", name), "(v)");
  if (!reply) {
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return VariantPtr(value);
}

// The items with the service and account of `query`, whatever their schema, as any other client
// of the Secret Service sees them.
std::vector<StoredItem> itemsWithAttributes(GDBusConnection* bus, const KeychainQuery& query) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", query.service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", query.account.c_str());
  const auto found = callSecretService(bus, "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", "SearchItems",
                                       g_variant_new("(a{ss})", &attributes), "(aoao)");
  std::vector<StoredItem> items;
  if (!found) {
    return items;
  }
  GVariantIter* unlocked = nullptr;
  g_variant_get(found.get(), "(aoao)", &unlocked, nullptr);
  const gchar* path = nullptr;
  while (g_variant_iter_next(unlocked, "&o", &path)) {
    StoredItem item;
    if (const auto label = itemProperty(bus, path, "Label")) {
      item.label = g_variant_get_string(label.get(), nullptr);
    }
    if (const auto stored = itemProperty(bus, path, "Attributes")) {
      GVariantIter entries;
      g_variant_iter_init(&entries, stored.get());
      const gchar* name = nullptr;
      const gchar* value = nullptr;
      while (g_variant_iter_next(&entries, "{&s&s}", &name, &value)) {
        item.attributes[name] = value;
      }
    }
    items.push_back(std::move(item));
  }
  g_variant_iter_free(unlocked);
  return items;
}

TEST_F(SecretKeychainTest, RoundTripsBinaryData) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
  };
  const Case cases[] = {
      {"NUL bytes and invalid UTF-8", std::string("\0\xFF\xFE\x80 a\0", 7), std::string("\xC3\x28\0", 3)},
      {"text", "{\"epoch\":\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"}", "exchange"},
      {"large record", allByteValues(65536), allByteValues(65535)},
      {"empty", "", std::string("\0", 1)},
  };
  SecretKeychain keychain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keychain.copyMatching(shared).status, KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain.update(shared, c.first), KeychainStatus::itemNotFound);

    ASSERT_EQ(keychain.add(shared, c.first), KeychainStatus::success);
    auto read = keychain.copyMatching(shared);
    EXPECT_EQ(read.status, KeychainStatus::success);
    EXPECT_EQ(hex(read.data), hex(c.first));
    EXPECT_EQ(keychain.add(shared, c.second), KeychainStatus::failure);

    EXPECT_EQ(keychain.update(shared, c.second), KeychainStatus::success);
    read = keychain.copyMatching(shared);
    EXPECT_EQ(read.status, KeychainStatus::success);
    EXPECT_EQ(hex(read.data), hex(c.second));
    // Updating in place leaves a single item behind.
    EXPECT_EQ(itemsWithAttributes(bus(), shared).size(), 1u);

    EXPECT_EQ(keychain.remove(shared), KeychainStatus::success);
    EXPECT_EQ(keychain.copyMatching(shared).status, KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain.remove(shared), KeychainStatus::itemNotFound);
  }
}

TEST_F(SecretKeychainTest, SchemasAndAccessGroupsKeepItemsApart) {
  SecretKeychain keychain;
  const KeychainQuery sharedTwin{KeychainSchema::shared, native.service, native.account, "com.vantrel.Halvo.shared"};
  KeychainQuery otherGroup = sharedTwin;
  otherGroup.accessGroup = "com.vantrel.Halvo.other";

  ASSERT_EQ(keychain.add(sharedTwin, "shared"), KeychainStatus::success);
  EXPECT_EQ(keychain.copyMatching(native).status, KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain.update(native, "x"), KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain.remove(native), KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain.copyMatching(otherGroup).status, KeychainStatus::itemNotFound);

  ASSERT_EQ(keychain.add(native, "native"), KeychainStatus::success);
  ASSERT_EQ(keychain.add(otherGroup, "other"), KeychainStatus::success);
  EXPECT_EQ(keychain.copyMatching(sharedTwin).data, "shared");
  EXPECT_EQ(keychain.copyMatching(native).data, "native");
  EXPECT_EQ(keychain.copyMatching(otherGroup).data, "other");

  // Each item carries its schema's name, and its label names it without its data.
  std::vector<std::string> schemas;
  for (const auto& item : itemsWithAttributes(bus(), native)) {
    schemas.push_back(item.attributes.count("xdg:schema") ? item.attributes.at("xdg:schema") : "");
    EXPECT_EQ(item.label, "Halvo com.vantrel.Halvo.native installation");
  }
  std::sort(schemas.begin(), schemas.end());
  EXPECT_EQ(schemas, (std::vector<std::string>{"com.vantrel.Halvo.NativeItem", "com.vantrel.Halvo.SharedItem",
                                               "com.vantrel.Halvo.SharedItem"}));

  EXPECT_EQ(keychain.remove(native), KeychainStatus::success);
  EXPECT_EQ(keychain.copyMatching(sharedTwin).data, "shared");
  EXPECT_EQ(keychain.copyMatching(otherGroup).data, "other");
}

// Runs this test binary again as a helper process that performs `steps` on `query`'s item and
// reports one line per step: the status and the data read, in hex.
std::vector<std::string> runHelper(const KeychainQuery& query, const std::string& steps) {
  const auto out = fs::path(std::getenv("HOME")) / "keychain-helper.out";
  fs::remove(out);
  const auto self = fs::read_symlink("/proc/self/exe");
  StrvPtr environment(g_get_environ());
  const std::pair<const char*, std::string> settings[] = {
      {"HALVO_KEYCHAIN_HELPER_STEPS", steps},
      {"HALVO_KEYCHAIN_HELPER_OUT", out.string()},
      {"HALVO_KEYCHAIN_HELPER_SCHEMA", query.schema == KeychainSchema::shared ? "shared" : "native"},
      {"HALVO_KEYCHAIN_HELPER_SERVICE", query.service},
      {"HALVO_KEYCHAIN_HELPER_ACCOUNT", query.account},
      {"HALVO_KEYCHAIN_HELPER_GROUP", query.accessGroup},
  };
  for (const auto& [name, value] : settings) {
    environment.reset(g_environ_setenv(environment.release(), name, value.c_str(), TRUE));
  }
  const std::string program = self.string();
  const char* argv[] = {program.c_str(), "--gtest_filter=SecretKeychainHelper.DISABLED_RunSteps",
                        "--gtest_also_run_disabled_tests", nullptr};
  gchar* standardOutput = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar**>(argv), environment.get(),
                                        G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                                        &standardOutput, nullptr, &status, &error);
  const StringPtr ownedOutput(standardOutput);
  const ErrorPtr ownedError(error);
  EXPECT_TRUE(spawned) << (error ? error->message : "");
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << standardOutput;

  std::vector<std::string> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST_F(SecretKeychainTest, AnotherProcessReadsUpdatesAndDeletesTheItem) {
  SecretKeychain keychain;
  const std::string first("\0first\xFF", 7);
  const std::string second("\x01second\0", 8);
  ASSERT_EQ(keychain.add(shared, first), KeychainStatus::success);

  EXPECT_EQ(runHelper(shared, "read update:" + hex(second)),
            (std::vector<std::string>{"success " + hex(first), "success"}));
  const auto read = keychain.copyMatching(shared);
  EXPECT_EQ(read.status, KeychainStatus::success);
  EXPECT_EQ(hex(read.data), hex(second));

  EXPECT_EQ(runHelper(shared, "remove read"),
            (std::vector<std::string>{"success", "itemNotFound "}));
  EXPECT_EQ(keychain.copyMatching(shared).status, KeychainStatus::itemNotFound);
}

// The helper side of the test above; it does nothing unless started by it.
TEST(SecretKeychainHelper, DISABLED_RunSteps) {
  const char* steps = std::getenv("HALVO_KEYCHAIN_HELPER_STEPS");
  const char* out = std::getenv("HALVO_KEYCHAIN_HELPER_OUT");
  ASSERT_NE(steps, nullptr);
  ASSERT_NE(out, nullptr);
  const KeychainQuery query{
      std::string(std::getenv("HALVO_KEYCHAIN_HELPER_SCHEMA")) == "shared" ? KeychainSchema::shared
                                                                          : KeychainSchema::native,
      std::getenv("HALVO_KEYCHAIN_HELPER_SERVICE"), std::getenv("HALVO_KEYCHAIN_HELPER_ACCOUNT"),
      std::getenv("HALVO_KEYCHAIN_HELPER_GROUP")};
  SecretKeychain keychain;
  std::ofstream report(out);
  std::istringstream words(steps);
  for (std::string step; words >> step;) {
    if (step == "read") {
      const auto read = keychain.copyMatching(query);
      report << statusName(read.status) << ' ' << hex(read.data) << '\n';
    } else if (step.rfind("update:", 0) == 0) {
      report << statusName(keychain.update(query, unhex(step.substr(7)))) << '\n';
    } else if (step == "remove") {
      report << statusName(keychain.remove(query)) << '\n';
    } else {
      FAIL() << "unknown step " << step;
    }
  }
}

// Every operation, each timed: all must fail, none by waiting for what never comes (a prompt
// nobody answers waits for ever, a call without its own time-out 25 s). The bound leaves a loaded
// machine room; it does not judge speed.
void expectEveryOperationFailsAtOnce(SecretKeychain& keychain, const KeychainQuery& query) {
  struct Step {
    const char* name;
    std::function<KeychainStatus()> run;
  };
  const Step steps[] = {
      {"copyMatching", [&] { return keychain.copyMatching(query).status; }},
      {"update", [&] { return keychain.update(query, "new"); }},
      {"add", [&] { return keychain.add(query, "new"); }},
      {"remove", [&] { return keychain.remove(query); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto start = std::chrono::steady_clock::now();
    const auto status = step.run();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, KeychainStatus::failure);
    EXPECT_LT(elapsed, 10s);
  }
}

TEST_F(SecretKeychainTest, LockedKeyringFailsAtOnceWithoutAPrompt) {
  SecretKeychain keychain;
  ASSERT_EQ(keychain.add(shared, "kept"), KeychainStatus::success);

  const auto alias = callSecretService(bus(), "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", "ReadAlias",
                                       g_variant_new("(s)", "default"), "(o)");
  ASSERT_TRUE(alias);
  const gchar* collection = nullptr;
  g_variant_get(alias.get(), "(&o)", &collection);
  const gchar* toLock[] = {collection};
  ASSERT_TRUE(callSecretService(bus(), "/org/freedesktop/secrets",
                                "org.freedesktop.Secret.Service", "Lock",
                                g_variant_new("(@ao)", g_variant_new_objv(toLock, 1)), "(aoo)"));

  // The item is there but cannot be read: that is a failure, never a missing item, so that no
  // caller replaces a record it merely could not read.
  expectEveryOperationFailsAtOnce(keychain, shared);
  expectEveryOperationFailsAtOnce(keychain, native);
}

TEST(SecretKeychainWithoutService, FailsAtOnceWithoutASessionBus) {
  const auto socket = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/nonexistent") / "no-bus";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  SecretKeychain keychain;
  expectEveryOperationFailsAtOnce(
      keychain, {KeychainSchema::native, "com.vantrel.Halvo.native", "installation", ""});
}

// A session bus of the test's own, made the process's session bus. With the harness's
// configuration it has nothing on it and nothing it could start. It goes away with the value.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& name,
                      const std::string& configFile = HALVO_SOURCE_DIR "/tests/harness/session-bus.conf") {
    const auto address = "unix:path=" + (fs::path(std::getenv("HOME")) / name).string();
    const std::string config = "--config-file=" + configFile;
    const std::string listen = "--address=" + address;
    const char* argv[] = {"dbus-daemon", config.c_str(), listen.c_str(), "--fork", "--print-pid", nullptr};
    gchar* standardOutput = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const gboolean spawned = g_spawn_sync(
        nullptr, const_cast<gchar**>(argv), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
        &standardOutput, nullptr, &status, &error);
    const StringPtr ownedOutput(standardOutput);
    const ErrorPtr ownedError(error);
    if (!spawned || !g_spawn_check_wait_status(status, nullptr)) {
      ADD_FAILURE() << "dbus-daemon did not start" << (error ? std::string(": ") + error->message : "");
      return;
    }
    daemon_ = static_cast<pid_t>(std::atoi(standardOutput));
    EXPECT_GT(daemon_, 0);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    // The process's bus connection would end the process when the bus goes away.
    if (const auto bus = sessionBus()) {
      g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    }
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
    }
  }

  bool started() const { return daemon_ > 0; }

 private:
  pid_t daemon_ = -1;
};

TEST(SecretKeychainWithoutService, FailsAtOnceOnABusWithoutASecretService) {
  if (!inThrowawaySession()) {
    GTEST_SKIP() << "needs a throwaway session: run it through tests/harness/test-session.sh";
  }
  const PrivateBus bus("empty-bus");
  ASSERT_TRUE(bus.started());
  SecretKeychain keychain;
  expectEveryOperationFailsAtOnce(
      keychain, {KeychainSchema::shared, "com.vantrel.Halvo.installation-renewal", "state",
                 "com.vantrel.Halvo.shared"});
}

// A stand-in Secret Service of tests/support on the process's session bus, started as
// `python3 SCRIPT ARGUMENTS...`. Its "ready" line says it owns the name; it ends with its standard
// input, when the value goes away or `linesToTheEnd` closes it.
class ServiceScript {
 public:
  explicit ServiceScript(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv{"/usr/bin/python3"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                  nullptr, nullptr, &pid_, &input_, &output_, nullptr, &error)) {
      const ErrorPtr owned(error);
      ADD_FAILURE() << arguments.front() << " did not start: " << error->message;
      return;
    }
    const auto limit = std::chrono::steady_clock::now() + test::kHangLimit;
    while (!ready_) {
      const std::optional<std::string> line = nextLine(limit);
      if (!line) break;
      ready_ = *line == "ready";
    }
  }
  ServiceScript(const ServiceScript&) = delete;
  ServiceScript& operator=(const ServiceScript&) = delete;
  ~ServiceScript() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      g_spawn_close_pid(pid_);
    }
  }

  bool ready() const { return ready_; }

  // The next line the service printed, or none when its output ends or `limit` passes.
  std::optional<std::string> nextLine(std::chrono::steady_clock::time_point limit) {
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      pollfd readable{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char byte = 0;
      if (::read(output_, &byte, 1) != 1) return std::nullopt;
      if (byte == '\n') return line;
      line += byte;
    }
  }

  // Ends the service and answers the lines it printed that were not read yet.
  std::vector<std::string> linesToTheEnd() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    std::vector<std::string> lines;
    const auto limit = std::chrono::steady_clock::now() + test::kHangLimit;
    while (const std::optional<std::string> line = nextLine(limit)) lines.push_back(*line);
    return lines;
  }

 private:
  GPid pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  bool ready_ = false;
};

// tests/support/silent_secret_service.py: it owns the Secret Service's name and never answers.
// Markers sent between a program's calls tell which calls it was asked when.
class SilentSecretService {
 public:
  bool ready() const { return script_.ready(); }

  // Sends the next marker over this process's session bus connection, which the keyring shares,
  // so that it reaches the service after every call made so far. No answer is waited for.
  void mark() {
    const std::string marker = std::to_string(++markers_);
    if (!bus_) return;
    g_dbus_connection_call(bus_.get(), "org.freedesktop.secrets", "/", "com.vantrel.Halvo.Test", "Marker",
                           g_variant_new("(s)", marker.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
  }

  // How many calls the service was asked before the first marker, and between each marker and
  // the next; none when the markers did not all arrive.
  std::optional<std::vector<int>> callsBetweenMarkers() {
    std::vector<int> calls(1, 0);
    const auto limit = std::chrono::steady_clock::now() + test::kHangLimit;
    while (static_cast<int>(calls.size()) <= markers_) {
      const std::optional<std::string> line = script_.nextLine(limit);
      if (!line) return std::nullopt;
      if (line->rfind("asked ", 0) == 0) ++calls.back();
      if (*line == "marker " + std::to_string(calls.size())) calls.push_back(0);
    }
    calls.pop_back();
    return calls;
  }

 private:
  ServiceScript script_{{HALVO_SOURCE_DIR "/tests/support/silent_secret_service.py"}};
  int markers_ = 0;
  // Held for the service's life: GLib drops its shared connection with the last reference, and
  // the keyring's next call would then come over a new one, which no marker is ordered with.
  ObjectPtr<GDBusConnection> bus_ = sessionBus();
};

struct TimedRead {
  KeychainStatus status = KeychainStatus::success;
  std::chrono::steady_clock::duration took{};
  long ticksBefore = 0;
};

struct SilentServiceRun {
  SecretKeychain* keychain;
  VirtualClock* clock;
  SilentSecretService* silent;
  long ticks = 0;
  std::chrono::steady_clock::time_point lastTick = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longestGap{};
  std::vector<TimedRead> reads;
  bool finished = false;
};

TimedRead timedRead(SilentServiceRun& run) {
  TimedRead read;
  read.ticksBefore = run.ticks;
  const auto begun = std::chrono::steady_clock::now();
  read.status = run.keychain->copyMatching({KeychainSchema::native, "com.vantrel.Halvo.native", "installation", ""}).status;
  read.took = std::chrono::steady_clock::now() - begun;
  return read;
}

// Three reads, each from its own turn of the loop: the first waits for the service, the second
// comes while it is left alone, the third once it may be asked again.
Task<void> readThreeTimes(SilentServiceRun* run) {
  for (int i = 0; i < 3; ++i) {
    if (i == 2) run->clock->advance(SecretKeychain::kUnansweredRetryAfter);
    // Some turns of the loop between reads, so the ticker shows the loop going on.
    for (int turn = 0; turn < 3; ++turn) {
      auto later = sleep(std::chrono::milliseconds(20));
      co_await later;
    }
    run->reads.push_back(timedRead(*run));
    run->silent->mark();
  }
  run->finished = true;
}

void tick(GlibExecutor& executor, SilentServiceRun& run) {
  const auto now = std::chrono::steady_clock::now();
  run.longestGap = std::max(run.longestGap, now - run.lastTick);
  run.lastTick = now;
  ++run.ticks;
  executor.postAfter(std::chrono::milliseconds(10), [&executor, &run]() { tick(executor, run); });
}

// A keyring daemon that hangs must not hold the program's loop for D-Bus's 25 s per call: each
// call, connecting included, gives up within its bound, and the same daemon is then left alone
// for a while, so later calls fail at once.
TEST(SecretKeychainWithoutService, ASecretServiceThatNeverAnswersHoldsTheLoopNoLongerThanTheBound) {
  if (!inThrowawaySession()) {
    GTEST_SKIP() << "needs a throwaway session: run it through tests/harness/test-session.sh";
  }
  const PrivateBus bus("silent-bus");
  ASSERT_TRUE(bus.started());
  SilentSecretService silent;
  ASSERT_TRUE(silent.ready());

  VirtualClock clock;
  SecretKeychain keychain(clock);
  GlibExecutor executor;
  SilentServiceRun run{&keychain, &clock, &silent};
  tick(executor, run);
  spawn(executor, readThreeTimes(&run));
  ASSERT_TRUE(test::iterateUntil(executor.context(), [&run] { return run.finished; }));

  ASSERT_EQ(run.reads.size(), 3u);
  const std::optional<std::vector<int>> asked = silent.callsBetweenMarkers();
  ASSERT_TRUE(asked) << "the service did not see every marker";
  ASSERT_EQ(asked->size(), 3u);
  // Generous for a loaded machine; what matters is that no call waits out D-Bus's 25 s.
  const auto slack = 10s;
  const auto bound = SecretKeychain::kCallBound;
  EXPECT_EQ(run.reads[0].status, KeychainStatus::failure);
  EXPECT_GE((*asked)[0], 1) << "the first read did not ask the service";
  EXPECT_GE(run.reads[0].took, bound) << "the first read did not wait for the service";
  EXPECT_LE(run.reads[0].took, bound + slack);
  EXPECT_EQ(run.reads[1].status, KeychainStatus::failure);
  EXPECT_EQ((*asked)[1], 0) << "the unanswering service was asked again at once";
  EXPECT_EQ(run.reads[2].status, KeychainStatus::failure);
  EXPECT_GE((*asked)[2], 1) << "the service was not asked again after the retry period";
  EXPECT_GE(run.reads[2].took, bound) << "the service was not asked again after the retry period";
  EXPECT_LE(run.reads[2].took, bound + slack);
  EXPECT_GT(run.reads[1].ticksBefore, run.reads[0].ticksBefore);
  EXPECT_GT(run.reads[2].ticksBefore, run.reads[1].ticksBefore);
  EXPECT_LE(run.longestGap, bound + slack);
}

// A keyring started on demand comes up locked, so no call may start one: each call of an
// operation goes to the process whose ownership of the name was checked, even when that process
// gives the name up in between (as a daemon that exits does), and never to the bus's activation.
// The private bus here can start a stand-in daemon that only records that it was started; the
// stand-in Secret Service gives up the name before answering one of the calls.
TEST(SecretKeychainWithoutService, ACallNeverStartsAKeyringDaemon) {
  if (!inThrowawaySession()) {
    GTEST_SKIP() << "needs a throwaway session: run it through tests/harness/test-session.sh";
  }
  const fs::path home(std::getenv("HOME"));
  const fs::path services = home / "activatable";
  const fs::path started = home / "keyring-started";
  fs::create_directories(services);
  std::ofstream(services / "org.freedesktop.secrets.service")
      << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/usr/bin/touch " << started.string() << "\n";
  const fs::path config = home / "activating-bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <include>" HALVO_SOURCE_DIR "/tests/harness/session-bus.conf</include>\n"
                           "  <servicedir>"
                        << services.string() << "</servicedir>\n</busconfig>\n";
  const PrivateBus bus("activating-bus", config.string());
  ASSERT_TRUE(bus.started());

  // The stand-in's one item is found by this query's account.
  const KeychainQuery query{KeychainSchema::native, "com.vantrel.Halvo.native", "installation", ""};
  KeychainQuery another = query;
  another.account = "another";
  // Each operation's calls in their order; the name is given up before the answer to each in turn,
  // so that the calls after it come when the name has no owner.
  const std::vector<const char*> readCalls{"OpenSession", "ReadAlias", "Get", "SearchItems"};
  const std::vector<const char*> writeCalls{"OpenSession", "ReadAlias", "SearchItems"};
  const struct {
    const char* name;
    std::function<KeychainRead(SecretKeychain&)> run;
    const std::vector<const char*>& calls;
    const char* data;
  } operations[] = {
      {"copyMatching", [&](SecretKeychain& keychain) { return keychain.copyMatching(query); }, readCalls, "kept"},
      {"remove", [&](SecretKeychain& keychain) { return KeychainRead{keychain.remove(query), {}}; }, readCalls, ""},
      {"update", [&](SecretKeychain& keychain) { return KeychainRead{keychain.update(query, "new"), {}}; }, writeCalls,
       ""},
      {"add", [&](SecretKeychain& keychain) { return KeychainRead{keychain.add(another, "new"), {}}; }, writeCalls, ""},
  };
  for (const auto& operation : operations) {
    for (const char* releasedAt : operation.calls) {
      SCOPED_TRACE(std::string(operation.name) + ", the name given up at " + releasedAt);
      ServiceScript service({HALVO_SOURCE_DIR "/tests/support/vanishing_secret_service.py", releasedAt});
      ASSERT_TRUE(service.ready());
      SecretKeychain keychain;
      const KeychainRead result = operation.run(keychain);
      const std::vector<std::string> lines = service.linesToTheEnd();

      EXPECT_NE(std::find(lines.begin(), lines.end(), "released"), lines.end()) << "the name was never given up";
      EXPECT_FALSE(fs::exists(started)) << "a keyring daemon was started";
      EXPECT_STREQ(statusName(result.status), "success");
      EXPECT_EQ(result.data, operation.data);
      fs::remove(started);
    }
  }
}

}  // namespace
}  // namespace halvo
