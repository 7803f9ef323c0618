#include "platform/linux/secret_keychain.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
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
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/glib_ptr.h"
#include "support/memory_keychain.h"  // prints statuses by name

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

// Every operation, each timed: all must fail, each within a second.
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
    EXPECT_LT(elapsed, 1s);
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

TEST(SecretKeychainWithoutService, FailsAtOnceOnABusWithoutASecretService) {
  if (!inThrowawaySession()) {
    GTEST_SKIP() << "needs a throwaway session: run it through tests/harness/test-session.sh";
  }
  // A bus of our own with nothing on it and nothing it could start.
  const auto address = "unix:path=" + (fs::path(std::getenv("HOME")) / "empty-bus").string();
  const std::string config = "--config-file=" HALVO_SOURCE_DIR "/tests/harness/session-bus.conf";
  const std::string listen = "--address=" + address;
  const char* argv[] = {"dbus-daemon", config.c_str(), listen.c_str(), "--fork", "--print-pid",
                        nullptr};
  gchar* standardOutput = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean spawned = g_spawn_sync(
      nullptr, const_cast<gchar**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
      &standardOutput, nullptr, &status, &error);
  const StringPtr ownedOutput(standardOutput);
  const ErrorPtr ownedError(error);
  ASSERT_TRUE(spawned) << error->message;
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
  const pid_t daemon = static_cast<pid_t>(std::atoi(standardOutput));
  ASSERT_GT(daemon, 0);

  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  SecretKeychain keychain;
  expectEveryOperationFailsAtOnce(
      keychain, {KeychainSchema::shared, "com.vantrel.Halvo.installation-renewal", "state",
                 "com.vantrel.Halvo.shared"});

  // The process's bus connection would end the process when the bus goes away.
  if (const auto bus = sessionBus()) {
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  }
  ::kill(daemon, SIGTERM);
}

}  // namespace
}  // namespace halvo
