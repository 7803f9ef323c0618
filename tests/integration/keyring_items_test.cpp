// Every kind of keyring item the two programs keep, stored through the real Secret Service and read
// back by a fresh connection, as the other program (or the next start) reads them. Each test runs
// as its own process inside tests/harness/test-session.sh, with a private bus and an unlocked
// keyring of its own.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/native/native_keychain.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/linux/secret_keychain.h"
#include "shared/halvo_origins.h"
#include "shared/installation_renewal_store.h"
#include "shared/notification_preview_context.h"
#include "unit/shared/installation_state_builder.h"

namespace halvo {
namespace {

const InstallationRenewalStore::Configuration kStoreConfiguration{
    .hostBundleId = "com.example.Host", .keychainGroup = "com.example.Host.shared", .appGroup = std::nullopt};
const NotificationPreviewContext::Store::Configuration kPreviewConfiguration{
    .hostBundleId = "com.example.Host", .keychainGroup = "com.example.Host.shared"};

class KeyringItems : public ::testing::Test {
 protected:
  void SetUp() override {
    auto environment = std::make_shared<MapEnvironment>();
    environment->set("HALVO_ORIGIN", test::kRecordOrigin);
    HalvoOrigins::configure(environment, Bundle::load("/nonexistent-bundle"));
  }

  // A new connection to the Secret Service, as another process has.
  static std::shared_ptr<SecretKeychain> connect() { return std::make_shared<SecretKeychain>(); }

  MapEnvironment environment;
  VirtualClock clock;
};

TEST_F(KeyringItems, TheInstallationRecordAndTheExchangeIdentifierRoundTrip) {
  auto writer = connect();
  const InstallationRenewalStore written(*writer, environment, kStoreConfiguration);
  InstallationState record = test::aRecord();
  written.save(record);
  const std::string exchange = written.exchangeIdentifier();

  auto reader = connect();
  const InstallationRenewalStore read(*reader, environment, kStoreConfiguration);
  EXPECT_EQ(read.load(), record);
  EXPECT_EQ(read.exchangeIdentifier(), exchange);
  EXPECT_EQ(exchange, Uuid::parse(exchange)->lowerString());

  // Rewritten in place with the operation fields, then deleted; the exchange identifier stays.
  record.pending = RenewalOperation{"5e0c4d2a-1b3f-4e5d-8a7b-6c5d4e3f2a1b", record.session.renewal->refreshToken};
  record.retryAfter = 1'800'000'005'000.0;
  written.save(record);
  EXPECT_EQ(read.load(), record);
  written.save(std::nullopt);
  EXPECT_EQ(read.load(), std::nullopt);
  EXPECT_EQ(read.exchangeIdentifier(), exchange);
}

TEST_F(KeyringItems, ThePreviewContextRoundTripsWithoutTheRenewalCredential) {
  auto writer = connect();
  const NotificationPreviewContext::Store written(writer, kPreviewConfiguration, clock);
  const NativeSession session = test::aRecord().session;
  ASSERT_TRUE(session.renewal);
  const Uuid epoch = test::aRecord().epoch;
  written.save(session, epoch);

  auto reader = connect();
  const NotificationPreviewContext::Store read(reader, kPreviewConfiguration, clock);
  const auto context = read.load();
  ASSERT_TRUE(context);
  NativeSession withoutRenewal = session;
  withoutRenewal.renewal.reset();
  EXPECT_EQ(context->session, withoutRenewal);
  EXPECT_EQ(context->installationEpoch, epoch);
  EXPECT_EQ(context->origin, test::kRecordOrigin);

  // What the keyring holds is the JSON of the record, and never the renewal credential.
  const KeychainRead stored = reader->copyMatching(*read.keychainQuery());
  ASSERT_EQ(stored.status, KeychainStatus::success);
  EXPECT_EQ(stored.data.find("renewal"), std::string::npos);
  EXPECT_EQ(stored.data.find(session.renewal->refreshToken), std::string::npos);

  // A renewal of the same installation keeps the revision.
  NativeSession renewed = session;
  renewed.token = "at_" + std::string(40, 'r');
  written.save(renewed, epoch);
  EXPECT_EQ(read.load()->revision, context->revision);
  EXPECT_EQ(read.load()->session.token, renewed.token);
}

TEST_F(KeyringItems, TheApplicationsOwnItemsRoundTrip) {
  const NativeKeychain written(connect(), "com.example.App");
  ASSERT_TRUE(written.write(R"({"origin":"https://app.halvo.example"})", "session"));
  const std::string device = written.deviceIdentifier();

  const NativeKeychain read(connect(), "com.example.App");
  EXPECT_EQ(read.read("session"), R"({"origin":"https://app.halvo.example"})");
  EXPECT_EQ(read.deviceIdentifier(), device);

  ASSERT_TRUE(written.write("second", "session"));
  EXPECT_EQ(read.read("session"), "second");
  written.remove("session");
  EXPECT_EQ(read.read("session"), std::nullopt);
  written.remove("session");  // a missing item is no failure
  EXPECT_EQ(read.deviceIdentifier(), device);
}

TEST_F(KeyringItems, TheFiveItemsLiveSideBySide) {
  auto keychain = connect();
  const InstallationRenewalStore store(*keychain, environment, kStoreConfiguration);
  const NotificationPreviewContext::Store previews(keychain, kPreviewConfiguration, clock);
  const NativeKeychain native(keychain, "com.example.Host");

  store.save(test::aRecord());
  const std::string exchange = store.exchangeIdentifier();
  previews.save(test::aRecord().session, std::nullopt);
  ASSERT_TRUE(native.write("native session", "session"));
  const std::string device = native.deviceIdentifier();

  auto other = connect();
  const InstallationRenewalStore otherStore(*other, environment, kStoreConfiguration);
  EXPECT_EQ(otherStore.load(), test::aRecord());
  EXPECT_EQ(otherStore.exchangeIdentifier(), exchange);
  EXPECT_TRUE(NotificationPreviewContext::Store(other, kPreviewConfiguration, clock).load());
  EXPECT_EQ(NativeKeychain(other, "com.example.Host").read("session"), "native session");
  EXPECT_EQ(NativeKeychain(other, "com.example.Host").deviceIdentifier(), device);
}

}  // namespace
}  // namespace halvo
