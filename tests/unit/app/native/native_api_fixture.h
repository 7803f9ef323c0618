#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../../platform/scratch_directory.h"
#include "../../shared/installation_state_builder.h"
#include "app/native/native_api.h"
#include "app/native/native_session_link.h"
#include "base/manual_executor.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "shared/halvo_origins.h"
#include "shared/installation_renewal_client.h"
#include "shared/installation_renewal_store.h"
#include "shared/renewal_lock_file.h"
#include "support/fake_transport.h"
#include "support/memory_keychain.h"
#include "support/run_task.h"

namespace halvo::test {

inline constexpr const char* kBundleId = "com.vantrel.Halvo";
inline constexpr const char* kAccessGroup = "com.vantrel.Halvo.shared";

inline KeychainQuery stateItem() {
  return {KeychainSchema::shared, std::string(kBundleId) + ".installation-renewal", "state", kAccessGroup};
}
inline KeychainQuery exchangeItem() {
  return {KeychainSchema::shared, std::string(kBundleId) + ".installation-renewal", "exchange", kAccessGroup};
}
inline KeychainQuery previewItem() {
  return {KeychainSchema::shared, std::string(kBundleId) + ".notification-previews", "current", kAccessGroup};
}
inline KeychainQuery sessionItem() {
  return {KeychainSchema::native, std::string(kBundleId) + ".native", "session", ""};
}

// A session link whose currency a test moves by hand.
class LinkStub final : public NativeSessionLink {
 public:
  bool signingOut() const override { return signingOut_; }
  int generation() const override { return generation_; }
  bool isCurrent(int linkGeneration) const override { return !signingOut_ && generation_ == linkGeneration; }

  bool signingOut_ = false;
  int generation_ = 7;
};

// The error a finished task threw, when it is of type E.
template <class E, class T>
std::optional<E> errorOf(Started<T>& started) {
  if (!started.finished()) {
    ADD_FAILURE() << "the task has not finished";
    return std::nullopt;
  }
  try {
    started.outcome().get();
  } catch (const E& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "another error: " << other.what();
    return std::nullopt;
  } catch (...) {
    ADD_FAILURE() << "an error that is no std::exception";
    return std::nullopt;
  }
  ADD_FAILURE() << "the task succeeded";
  return std::nullopt;
}

// A native session owner on the manual executor with everything it talks to faked: the keychain
// in memory, the renewal lock in a scratch folder, the renewal endpoints on `renewalWire` and
// the native API on `wire`. The current origin is the record builder's origin.
class NativeApiFixture : public ::testing::Test {
 protected:
  NativeApiFixture() { useOrigin(kRecordOrigin); }
  ~NativeApiFixture() override {
    // Tasks still suspended release the owner before the origin rules go back to their default.
    api.reset();
    HalvoOrigins::configure(std::make_shared<MapEnvironment>(), Bundle::load(scratch.path()));
  }

  void useOrigin(const std::string& origin) {
    auto variables = std::make_shared<MapEnvironment>();
    variables->set("HALVO_ORIGIN", origin);
    HalvoOrigins::configure(variables, Bundle::load(scratch.path()));
  }

  std::shared_ptr<NativeAPI> makeApi(bool persists = true, bool withClient = true) {
    api = NativeAPI::make(executor,
                          NativeAPI::Collaborators{
                              .keychain = keychain,
                              .bundleIdentifier = std::string(kBundleId),
                              .previewContext = {std::string(kBundleId), std::string(kAccessGroup)},
                              .transportFactory = nullptr,
                          },
                          persists, wire, withClient ? client : nullptr);
    api->onIdentityChange = [this]() { ++identityChanges; };
    return api;
  }

  // Puts a record in the keychain as the other program or an earlier run left it (not logged).
  void storeRecord(const InstallationState& record) { keychain->put(stateItem(), record.encode()); }

  std::optional<InstallationState> storedRecord() const {
    const std::optional<std::string> data = keychain->item(stateItem());
    if (!data) return std::nullopt;
    return InstallationState::decode(*data);
  }

  // Whether the log shows a write (update or add) of the item.
  bool wrote(const KeychainQuery& item) const {
    for (const auto& entry : keychain->log()) {
      if (entry.query == item &&
          (entry.op == MemoryKeychain::Operation::update || entry.op == MemoryKeychain::Operation::add)) {
        return true;
      }
    }
    return false;
  }

  // Takes the renewal lock as the other program would; reset the result to release it.
  std::optional<RenewalLockFile> holdLock() {
    std::optional<RenewalLockFile> holder = RenewalLockFile::open(lockPath);
    EXPECT_TRUE(holder);
    if (holder) {
      EXPECT_EQ(holder->tryLock(), RenewalLockFile::Attempt::locked);
    }
    return holder;
  }

  double now() const { return executor.clock().nowMilliseconds(); }

  // The builder's session without its renewal credential.
  static NativeSession plainSession(HalvoIdentity identity = {"user-1", "workspace-1"}) {
    NativeSession session = aRecord().session;
    session.renewal.reset();
    session.token = "pt_" + std::string(40, 'p');
    session.identity = std::move(identity);
    return session;
  }

  // What the server answers to a refresh of the builder's record: a new access token and refresh
  // token of the same installation, with the same absolute lapse time.
  static NativeSession renewedSession() {
    NativeSession session = aRecord().session;
    session.token = "at_" + std::string(40, 'n');
    session.expiresAt += 900'000.0;
    session.renewal->refreshToken = "rt_" + std::string(45, 'n');
    session.renewal->refreshAfter += 900'000.0;
    return session;
  }

  static Answer renewedAnswer() { return Answer::json(200, serializePlain(renewedSession().toJson())); }

  ManualExecutor executor;
  ScratchDirectory scratch;
  std::filesystem::path lockPath = scratch.path() / "halvo-renewal.lock";
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  MapEnvironment environment;
  std::shared_ptr<InstallationRenewalStore> store = std::make_shared<InstallationRenewalStore>(
      *keychain, environment,
      InstallationRenewalStore::Configuration{std::string(kBundleId), std::string(kAccessGroup), std::nullopt},
      InstallationRenewalStore::OriginCheck{},
      InstallationRenewalStore::Overrides{.reader = {}, .writer = {}, .lockURL = [this]() {
                                            return std::optional<std::filesystem::path>(lockPath);
                                          }});
  std::shared_ptr<FakeTransport> renewalWire = std::make_shared<FakeTransport>(executor);
  std::shared_ptr<FakeTransport> wire = std::make_shared<FakeTransport>(executor);
  std::shared_ptr<InstallationRenewalClient> client = InstallationRenewalClient::make(store, renewalWire);
  int identityChanges = 0;
  std::shared_ptr<NativeAPI> api;
};

}  // namespace halvo::test
