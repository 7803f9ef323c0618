/*
 * Tests NativeAPI through NativeApiFixture, which supplies a memory keychain, a renewal store and
 * client, a scripted renewal wire and a manual executor. Each test seeds keychain items or a
 * renewal record and builds the API with makeApi. It then calls install, observe, adoption,
 * refreshSession, resetSession or forgetInstallation. Afterwards it checks the held session,
 * observed identity, generation, renewal epoch, connection status, and what the keychain and wire
 * saw. Coroutine tasks move only when the executor runs or advances time, so the race tests place
 * a sign-out or a link change between two advances.
 */
#include "app/native/native_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/native/native_service_error.h"
#include "native_api_fixture.h"
#include "shared/renewal_failure.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using test::aRecord;
using test::Answer;
using test::errorOf;
using test::LinkStub;
using test::start;
using Op = test::MemoryKeychain::Operation;

class NativeApiTest : public test::NativeApiFixture {
 protected:
  // Every adoption in these tests uses the device of aRecord(), so cases differ only in the linked
  // session, the link and the generation passed for it; preview consent defaults to on.
  Task<void> adopt(const NativeSession& linked, std::shared_ptr<const NativeSessionLink> link, int linkGeneration,
                   bool previews = true) {
    return api->adoptLinkedSession(linked, previews, aRecord().device, std::move(link), linkGeneration);
  }
};

// Restore at construction.

TEST_F(NativeApiTest, ARenewableRecordIsRestoredEvenWithAnExpiredAccessToken) {
  InstallationState record = aRecord();
  // Only the access token's expiry is moved before now; the renewal credential inside the record
  // stays valid, which is what makes the record restorable.
  record.session.expiresAt = now() - 60'000;
  storeRecord(record);

  makeApi();

  EXPECT_EQ(api->session.get(), record.session);
  EXPECT_EQ(api->observedIdentity.get(), record.session.identity);
  EXPECT_EQ(api->renewalEpoch(), record.epoch);
  EXPECT_EQ(api->connectionStatus.get(), "Saved Halvo sign-in; reconnecting this installation.");
  // Restoring is not an identity change, so the generation stays at its starting value.
  EXPECT_EQ(api->generation(), 0);
  // The session is held but cannot sign a request until the next refresh renews it.
  EXPECT_EQ(api->authorization(), std::nullopt);
  // Construction never contacts the server; renewing the token is left to a later refresh.
  EXPECT_TRUE(renewalWire->requests().empty());
}

TEST_F(NativeApiTest, ARecordBeingRevokedShowsTheSignOutAsPendingThoughItCannotRenew) {
  InstallationState record = aRecord();
  // Only the revoking flag differs from the renewable record; the session is still restored, and
  // the status reports the pending sign-out instead of reconnecting.
  record.revoking = true;
  storeRecord(record);

  makeApi();

  EXPECT_EQ(api->session.get(), record.session);
  EXPECT_EQ(api->renewalEpoch(), record.epoch);
  EXPECT_EQ(api->connectionStatus.get(), "Sign-out is pending. Reconnect and try signing out again.");
}

TEST_F(NativeApiTest, WithoutAUsableRecordTheStoredSessionWithoutRenewalIsTried) {
  const NativeSession plain = plainSession();
  // Each case leaves no usable record. The plain session item is then restored unless its expiry
  // is not after now, so an expiry of exactly now counts as expired.
  const struct {
    const char* name;
    std::optional<InstallationState> record;
    double plainExpiresAt;
    bool restored;
  } cases[] = {
      {"record for an origin no longer known", [] {
         InstallationState record = aRecord();
         record.origin = "https://elsewhere.example";
         return record;
       }(), plain.expiresAt, true},
      {"record whose credential lapsed when idle", [this] {
         InstallationState record = aRecord();
         // An idle expiry equal to now already counts as lapsed.
         record.session.renewal->idleExpiresAt = now();
         return record;
       }(), plain.expiresAt, true},
      {"no record", std::nullopt, plain.expiresAt, true},
      {"stored session expiring exactly now", std::nullopt, now(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh keychain, store and client, so no case sees the items of the one
    // before.
    keychain = std::make_shared<test::MemoryKeychain>();
    store = std::make_shared<InstallationRenewalStore>(
        *keychain, environment,
        InstallationRenewalStore::Configuration{std::string(test::kBundleId), std::string(test::kAccessGroup),
                                                std::nullopt});
    client = InstallationRenewalClient::make(store, renewalWire);
    if (c.record) storeRecord(*c.record);
    NativeSession stored = plain;
    stored.expiresAt = c.plainExpiresAt;
    // The plain session is saved the way install saves it, as an encoded Record of the record
    // origin and the session.
    keychain->put(test::sessionItem(), NativeAPI::Record{test::kRecordOrigin, stored}.encode());

    makeApi();

    if (c.restored) {
      EXPECT_EQ(api->session.get(), stored);
      EXPECT_EQ(api->connectionStatus.get(), "Device connection saved; checking when Halvo opens.");
    } else {
      EXPECT_EQ(api->session.get(), std::nullopt);
      EXPECT_EQ(api->connectionStatus.get(), "Sign in to connect this device.");
    }
    // A session restored without a renewal record has no epoch and sets no observed identity.
    EXPECT_EQ(api->renewalEpoch(), std::nullopt);
    EXPECT_EQ(api->observedIdentity.get(), std::nullopt);
    // Restoring deletes nothing, not even a record it could not use.
    EXPECT_EQ(storedRecord().has_value(), c.record.has_value());
  }
  // None of the cases, restored or not, reaches the renewal server.
  EXPECT_TRUE(renewalWire->requests().empty());
}

TEST_F(NativeApiTest, WithoutPersistenceNoKeychainItemIsTouched) {
  storeRecord(aRecord());
  keychain->put(test::sessionItem(), NativeAPI::Record{test::kRecordOrigin, plainSession()}.encode());

  // Install, an observation of another identity and a reset are each identity changes here, giving
  // generation 1, 2 and 3, and none of them touches the keychain.
  makeApi(/*persists=*/false, /*withClient=*/false);
  api->install(plainSession(), /*previewConsent=*/true);
  api->observe(HalvoIdentity{"user-2", "workspace-1"});
  api->resetSession();
  executor.runUntilIdle();

  EXPECT_TRUE(keychain->log().empty());
  EXPECT_EQ(api->renewalClient(), nullptr);
  EXPECT_EQ(api->generation(), 3);
}

TEST_F(NativeApiTest, UnderTheDevelopmentFallbackOnlyARestoredRecordMovesTheCurrentOrigin) {
  // With the fallback, the current origin starts as the development one and a stored record of
  // the production origin is accepted; taking the record's origin changes where the whole
  // application goes, so it happens only for a record that is restored.
  std::ofstream(scratch.path() / "Info.json") << R"({"HalvoDeployment":"production-with-dev-fallback"})";
  const struct {
    const char* name;
    bool revoking;
    bool canRenew;
    bool restored;
  } cases[] = {
      {"renewable", false, true, true},
      {"being revoked, though it cannot renew", true, false, true},
      {"neither renewable nor being revoked", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HalvoOrigins::configure(std::make_shared<MapEnvironment>(), Bundle::load(scratch.path()));
    ASSERT_EQ(HalvoOrigins::current().absoluteString(), HALVO_DEVELOPMENT_ORIGIN);
    InstallationState record = aRecord();
    ASSERT_EQ(record.origin, HALVO_PRODUCTION_ORIGIN);
    record.revoking = c.revoking;
    // Setting the idle expiry to now is how a case makes the record unable to renew.
    if (!c.canRenew) record.session.renewal->idleExpiresAt = now();
    storeRecord(record);

    makeApi();

    EXPECT_EQ(api->session.get().has_value(), c.restored);
    EXPECT_EQ(HalvoOrigins::current().absoluteString(),
              c.restored ? HALVO_PRODUCTION_ORIGIN : HALVO_DEVELOPMENT_ORIGIN);
  }
}

// Install and observation.

TEST_F(NativeApiTest, InstallChangesTheGenerationOnlyForAnotherIdentity) {
  makeApi();
  const HalvoIdentity first{"user-1", "workspace-1"};

  // From nothing held, the first install still starts a new generation, but the identity-change
  // count stays at zero.
  api->install(plainSession(first), false);
  // Nothing was held or observed: a new epoch, but nobody to tell.
  EXPECT_EQ(api->generation(), 1);
  EXPECT_EQ(identityChanges, 0);

  NativeSession again = plainSession(first);
  // The same identity with another token is not a change: generation and count stay put.
  again.token = "pt_" + std::string(40, 'q');
  api->install(again, false);
  EXPECT_EQ(api->generation(), 1);
  EXPECT_EQ(identityChanges, 0);

  // A stale preview item is planted to show that a change of identity deletes it.
  keychain->put(test::previewItem(), "stale");
  api->install(plainSession({"user-1", "workspace-2"}), false);
  EXPECT_EQ(api->generation(), 2);
  EXPECT_EQ(identityChanges, 1);
  EXPECT_EQ(keychain->item(test::previewItem()), std::nullopt);
  EXPECT_EQ(api->observedIdentity.get(), (HalvoIdentity{"user-1", "workspace-2"}));
}

TEST_F(NativeApiTest, InstallStoresASessionWithoutRenewalAndThePreviewContextOnlyWithConsent) {
  makeApi();
  const NativeSession session = plainSession();

  // With consent, install saves the session item with the record origin and also writes the
  // preview item; lastLinkedAt takes the current time.
  api->install(session, /*previewConsent=*/true);
  const std::optional<std::string> stored = keychain->item(test::sessionItem());
  ASSERT_TRUE(stored);
  EXPECT_EQ(NativeAPI::Record::decode(*stored).session, session);
  EXPECT_EQ(NativeAPI::Record::decode(*stored).origin, test::kRecordOrigin);
  EXPECT_TRUE(keychain->item(test::previewItem()));
  EXPECT_EQ(api->lastLinkedAt(), now());
  EXPECT_EQ(api->connectionStatus.get(), "Device connected.");

  // Installing again without consent removes the preview item written above.
  api->install(session, /*previewConsent=*/false);
  EXPECT_EQ(keychain->item(test::previewItem()), std::nullopt);
}

TEST_F(NativeApiTest, TheStatusSaysWhetherTheSessionDeliversInTheBackground) {
  makeApi();
  // Push or VoIP alone is enough for the plain connected status; only a session with neither gets
  // the warning.
  const struct {
    bool push;
    bool voip;
    const char* status;
  } cases[] = {
      {true, false, "Device connected."},
      {false, true, "Device connected."},
      {false, false,
       "Background delivery is not available for this device session. Check Halvo device alerts and the server "
       "connection."},
  };
  for (const auto& c : cases) {
    NativeSession session = plainSession();
    session.capabilities.push = c.push;
    session.capabilities.voip = c.voip;
    api->install(session, false);
    EXPECT_EQ(api->connectionStatus.get(), c.status) << c.push << c.voip;
  }
}

TEST_F(NativeApiTest, AnInstallThatCannotBeStoredThrowsAfterTheIdentityChangeAndInstallsNothing) {
  makeApi();
  NativeSession expired = plainSession();
  // An expiry equal to now is rejected before any state changes, so the generation stays at 0.
  expired.expiresAt = now();
  EXPECT_THROW(api->install(expired, false), NativeServiceError);
  EXPECT_EQ(api->generation(), 0);

  // setFailure keeps every keychain update failing, unlike failNext, which fails just one call.
  keychain->setFailure(Op::update, KeychainStatus::failure);
  try {
    api->install(plainSession(), false);
    ADD_FAILURE() << "the install succeeded";
  } catch (const NativeServiceError& error) {
    // The storage failure is reported as invalidResponse, raised after the generation has already
    // moved to 1, while no session is left held.
    EXPECT_EQ(error, NativeServiceError::invalidResponse());
  }
  EXPECT_EQ(api->generation(), 1);
  EXPECT_EQ(api->session.get(), std::nullopt);
  EXPECT_EQ(api->connectionStatus.get(), "Sign in to connect this device.");
}

TEST_F(NativeApiTest, AnInstallOfAnotherIdentityThatCannotBeStoredStillDeletesThePreviewContext) {
  // The context of the account that is leaving must go before anything can fail, or the
  // notification service would go on fetching that account's previews.
  makeApi();
  api->install(plainSession({"user-1", "workspace-1"}), /*previewConsent=*/true);
  ASSERT_TRUE(keychain->item(test::previewItem()));
  const int before = api->generation();

  keychain->setFailure(Op::update, KeychainStatus::failure);
  EXPECT_THROW(api->install(plainSession({"user-2", "workspace-1"}), true), NativeServiceError);

  EXPECT_EQ(keychain->item(test::previewItem()), std::nullopt);
  EXPECT_EQ(api->generation(), before + 1);
  EXPECT_EQ(identityChanges, 1);
  // Nothing of the new account was installed.
  EXPECT_EQ(api->session.get()->identity, (HalvoIdentity{"user-1", "workspace-1"}));
}

TEST_F(NativeApiTest, ObservingAnotherIdentityResetsAndThenRecordsIt) {
  makeApi();
  api->install(plainSession(), false);
  const int before = api->generation();

  // Observing the identity already held changes nothing.
  api->observe(HalvoIdentity{"user-1", "workspace-1"});
  EXPECT_EQ(api->generation(), before);
  EXPECT_TRUE(api->session.get());

  // Another identity resets first, which drops the session and bumps the generation, and only then
  // records the new identity as observed.
  api->observe(HalvoIdentity{"user-2", "workspace-1"});
  EXPECT_EQ(api->generation(), before + 1);
  EXPECT_EQ(identityChanges, 1);
  EXPECT_EQ(api->session.get(), std::nullopt);
  EXPECT_EQ(api->connectionStatus.get(), "Sign in to connect this device.");
  EXPECT_EQ(api->observedIdentity.get(), (HalvoIdentity{"user-2", "workspace-1"}));
}

// Adoption.

TEST_F(NativeApiTest, AdoptingARenewableSessionStoresTheRecordAndInstallsItsSession) {
  makeApi();
  // A plain session item from before exists so that the test can show the adoption deleting it.
  keychain->put(test::sessionItem(), NativeAPI::Record{test::kRecordOrigin, plainSession()}.encode());
  auto link = std::make_shared<LinkStub>();

  // The task only progresses while the executor runs, hence runUntilIdle before any check.
  auto adoption = start(executor, adopt(aRecord().session, link, link->generation_));
  executor.runUntilIdle();

  ASSERT_TRUE(adoption.finished());
  EXPECT_TRUE(adoption.outcome().succeeded());
  const std::optional<InstallationState> record = storedRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->session, aRecord().session);
  EXPECT_EQ(record->origin, test::kRecordOrigin);
  EXPECT_EQ(api->renewalEpoch(), record->epoch);
  EXPECT_EQ(api->session.get(), aRecord().session);
  EXPECT_EQ(api->connectionStatus.get(), "Device connected.");
  // The installation takes the place of the session without renewal.
  EXPECT_EQ(keychain->item(test::sessionItem()), std::nullopt);
  EXPECT_TRUE(keychain->item(test::previewItem()));
  // The linked session was fresh: no renewal was needed.
  EXPECT_TRUE(renewalWire->requests().empty());
}

// The session link re-links every 30 s; once the installation is stored and nothing has changed,
// a re-link only reads. A session without renewal installed meanwhile is deleted again.
TEST_F(NativeApiTest, ARelinkOfTheSameInstallationOnlyReadsTheKeychain) {
  makeApi();
  keychain->put(test::sessionItem(), NativeAPI::Record{test::kRecordOrigin, plainSession()}.encode());
  auto link = std::make_shared<LinkStub>();
  const auto adoptAndWait = [&](const NativeSession& linked) {
    auto adoption = start(executor, adopt(linked, link, link->generation_));
    executor.runUntilIdle();
    ASSERT_TRUE(adoption.finished());
    EXPECT_TRUE(adoption.outcome().succeeded());
  };
  // The first adoption stores the record and deletes the plain session item; its record is kept to
  // compare with the re-link.
  adoptAndWait(aRecord().session);
  ASSERT_EQ(keychain->item(test::sessionItem()), std::nullopt);
  const std::optional<InstallationState> first = storedRecord();

  // The log is cleared so that only the second adoption's keychain operations are checked, and
  // each must be a read.
  keychain->clearLog();
  adoptAndWait(aRecord().session);
  for (const auto& entry : keychain->log()) {
    EXPECT_EQ(entry.op, test::MemoryKeychain::Operation::copyMatching) << entry.query.account;
  }
  EXPECT_EQ(storedRecord(), first);
  EXPECT_TRUE(keychain->item(test::previewItem()));
  EXPECT_EQ(api->session.get(), aRecord().session);

  // A plain session adopted in between is saved to the session item, and the next adoption of the
  // installation removes it again.
  adoptAndWait(plainSession());
  ASSERT_TRUE(keychain->item(test::sessionItem()));
  adoptAndWait(aRecord().session);
  EXPECT_EQ(keychain->item(test::sessionItem()), std::nullopt);
}

TEST_F(NativeApiTest, AStaleOrUnusableAdoptionFailsBeforeAnythingIsStored) {
  makeApi();
  // A credential whose idle expiry is now cannot be adopted.
  NativeSession lapsing = aRecord().session;
  lapsing.renewal->idleExpiresAt = now();
  const struct {
    const char* name;
    NativeSession session;
    bool signingOut;
    int linkGeneration;
    RenewalFailure expected;
  } cases[] = {
      {"link moved on", aRecord().session, false, 6, RenewalFailure::accountChanged()},
      {"link signing out", aRecord().session, true, 7, RenewalFailure::accountChanged()},
      {"credential lapsing now", lapsing, false, 7, RenewalFailure::invalidResponse()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = std::make_shared<LinkStub>();
    link->signingOut_ = c.signingOut;
    auto adoption = start(executor, adopt(c.session, link, c.linkGeneration));
    executor.runUntilIdle();
    EXPECT_EQ(errorOf<RenewalFailure>(adoption), c.expected);
    EXPECT_FALSE(wrote(test::stateItem()));
    EXPECT_EQ(api->session.get(), std::nullopt);
  }
}

// The adoption waits for the renewal lock that the other program holds; meanwhile the user signs
// out, or the link moves on. When the lock comes free nothing may be stored or installed for the
// account that is gone.
TEST_F(NativeApiTest, AnAdoptionOvertakenWhileItWaitsForTheLockStoresAndInstallsNothing) {
  const struct {
    const char* name;
    bool signOut;
  } cases[] = {{"user signs out", true}, {"link moves on", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeApi();
    keychain->clearLog();
    auto link = std::make_shared<LinkStub>();
    // Holding the renewal lock stands in for the other program, and the 100 ms advance lets the
    // adoption reach its wait for that lock.
    std::optional<RenewalLockFile> otherProgram = holdLock();

    auto adoption = start(executor, adopt(aRecord().session, link, link->generation_));
    executor.advance(100ms);
    ASSERT_FALSE(adoption.finished());
    if (c.signOut) {
      api->resetSession();
    } else {
      ++link->generation_;
    }
    // The generation is read after the sign-out or link move, so the check below shows the late
    // failure bumps nothing further.
    const int generation = api->generation();
    // Releasing the lock lets the waiting adoption resume and find its account gone.
    otherProgram.reset();
    executor.advance(100ms);

    EXPECT_EQ(errorOf<RenewalFailure>(adoption), RenewalFailure::accountChanged());
    EXPECT_FALSE(wrote(test::stateItem()));
    EXPECT_FALSE(wrote(test::previewItem()));
    EXPECT_EQ(storedRecord(), std::nullopt);
    EXPECT_EQ(api->session.get(), std::nullopt);
    EXPECT_EQ(api->renewalEpoch(), std::nullopt);
    EXPECT_EQ(api->generation(), generation);
    EXPECT_EQ(api->connectionStatus.get(), "Sign in to connect this device.");
  }
}

TEST_F(NativeApiTest, OnlyAnAdoptionOfAnotherInstallationStartsANewEpoch) {
  const struct {
    const char* name;
    bool sameInstallation;
    int generationStep;
    int identityChangesExpected;
  } cases[] = {
      {"same installation", true, 0, 0},
      {"another installation", false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain = std::make_shared<test::MemoryKeychain>();
    // The store is rebuilt with a lockURL override pointing at the fixture's lockPath, and the
    // identity-change count is reset, so each case starts from the same stored record.
    store = std::make_shared<InstallationRenewalStore>(
        *keychain, environment,
        InstallationRenewalStore::Configuration{std::string(test::kBundleId), std::string(test::kAccessGroup),
                                                std::nullopt},
        InstallationRenewalStore::OriginCheck{},
        InstallationRenewalStore::Overrides{.reader = {}, .writer = {}, .lockURL = [this]() {
                                              return std::optional<std::filesystem::path>(lockPath);
                                            }});
    client = InstallationRenewalClient::make(store, renewalWire);
    identityChanges = 0;
    storeRecord(aRecord());
    makeApi();
    const int before = api->generation();

    NativeSession linked = aRecord().session;
    // A new installation identifier makes the linked session another installation, giving a new
    // epoch, one generation step and one identity change; keeping it keeps the stored epoch.
    if (!c.sameInstallation) linked.renewal->installationId = Uuid::random();
    auto link = std::make_shared<LinkStub>();
    auto adoption = start(executor, adopt(linked, link, link->generation_));
    executor.runUntilIdle();

    ASSERT_TRUE(adoption.finished());
    EXPECT_TRUE(adoption.outcome().succeeded());
    EXPECT_EQ(api->generation(), before + c.generationStep);
    EXPECT_EQ(identityChanges, c.identityChangesExpected);
    EXPECT_EQ(api->renewalEpoch() == aRecord().epoch, c.sameInstallation);
    // In both cases the epoch held matches the record saved in the store.
    EXPECT_EQ(api->renewalEpoch(), storedRecord()->epoch);
  }
}

// Refresh.

TEST_F(NativeApiTest, ARefreshRejectedByTheServerSignsOutWithTheExpiredBanner) {
  InstallationState due = aRecord();
  // A refreshAfter before now makes the record due, so the refresh sends a renewal request.
  due.session.renewal->refreshAfter = now() - 1;
  storeRecord(due);
  makeApi();
  // A 401 carrying the revoked code is a rejection: the session is dropped with a single
  // generation step, needsSignIn is raised and the expired banner is shown.
  renewalWire->enqueue(Answer::json(401, R"({"code":"refresh_revoked"})"));

  auto refreshing = start(executor, api->refreshSession(false));
  executor.runUntilIdle();

  EXPECT_EQ(errorOf<RenewalFailure>(refreshing), RenewalFailure::rejected(401, "refresh_revoked"));
  EXPECT_EQ(api->session.get(), std::nullopt);
  EXPECT_EQ(api->generation(), 1);
  EXPECT_TRUE(api->needsSignIn.get());
  EXPECT_EQ(api->connectionStatus.get(),
            "Your Halvo sign-in expired. Sign in again to restore background notifications and incoming calls.");
}

TEST_F(NativeApiTest, ABusyRefreshSaysWhetherTheSignOutIsPending) {
  InstallationState revoking = aRecord();
  revoking.revoking = true;
  storeRecord(revoking);
  makeApi();
  // The status is overwritten first to show that the busy failure sets it again.
  api->connectionStatus = "something else";

  // A revoking record makes the refresh fail as busy without waiting, and the status says the
  // sign-out is pending.
  auto refreshing = start(executor, api->refreshSession(false));
  executor.runUntilIdle();
  EXPECT_EQ(errorOf<RenewalFailure>(refreshing), RenewalFailure::busy());
  EXPECT_EQ(api->connectionStatus.get(), "Sign-out is pending. Reconnect and try signing out again.");

  // The same failure while the record is not being revoked: the lock stays held by the other
  // program past the wait.
  storeRecord(aRecord());
  std::optional<RenewalLockFile> otherProgram = holdLock();
  auto waiting = start(executor, api->refreshSession(false));
  // The other program holds the lock for 11 s, longer than the refresh waits, so it fails as busy
  // with the other-process status and keeps the session held.
  executor.advance(11s);
  EXPECT_EQ(errorOf<RenewalFailure>(waiting), RenewalFailure::busy());
  EXPECT_EQ(api->connectionStatus.get(), "Halvo is renewing this installation in another process. Try again shortly.");
  EXPECT_EQ(api->session.get(), aRecord().session);
}

// The refresh waits for the lock that the other program holds; the user signs out meanwhile, and
// when the lock comes free the renewal fails in a way that would ask for a new sign-in. That late
// failure belongs to the session already gone: no second reset, no banner, no status.
TEST_F(NativeApiTest, ASignOutWhileARefreshWaitsForTheLockHidesTheLateFailure) {
  InstallationState due = aRecord();
  due.session.renewal->refreshAfter = now() - 1;
  storeRecord(due);
  makeApi();
  // A bare 401 is a failure that asks for a new sign-in.
  renewalWire->enqueue(Answer::json(401));
  std::optional<RenewalLockFile> otherProgram = holdLock();

  auto refreshing = start(executor, api->refreshSession(false));
  executor.advance(100ms);
  ASSERT_FALSE(refreshing.finished());
  // The sign-out lands while the refresh waits; releasing the lock afterwards lets the refresh
  // send its request and get the 401.
  api->resetSession();
  otherProgram.reset();
  executor.advance(1s);

  const std::optional<RenewalFailure> failure = errorOf<RenewalFailure>(refreshing);
  ASSERT_TRUE(failure);
  // Although the failure asks for sign-in, only the reset's own generation step and identity
  // change happen, and needsSignIn stays off.
  EXPECT_TRUE(failure->requiresSignIn());
  EXPECT_EQ(api->generation(), 1);
  EXPECT_EQ(identityChanges, 1);
  EXPECT_FALSE(api->needsSignIn.get());
  EXPECT_EQ(api->connectionStatus.get(), "Sign in to connect this device.");
  EXPECT_EQ(api->session.get(), std::nullopt);
  // The reset's own clean-up removed the record of the epoch it forgot.
  EXPECT_EQ(storedRecord(), std::nullopt);
}

// The renewal succeeds while the user signs out during its request: the renewed record stays with
// the store, but the owner installs nothing.
TEST_F(NativeApiTest, ARenewalAnsweredAfterASignOutInstallsNothing) {
  InstallationState due = aRecord();
  due.session.renewal->refreshAfter = now() - 1;
  storeRecord(due);
  makeApi();
  renewalWire->enqueue(renewedAnswer());
  // The reset runs while the renewal request is in flight, so the renewed answer arrives for an
  // account already gone.
  renewalWire->onSend([this](const HttpRequest&) { api->resetSession(); });
  // The log is cleared so that only writes made by the refresh are checked.
  keychain->clearLog();

  auto refreshing = start(executor, api->refreshSession(false));
  executor.runUntilIdle();

  EXPECT_EQ(errorOf<NativeServiceError>(refreshing), NativeServiceError::signedOut());
  EXPECT_EQ(api->session.get(), std::nullopt);
  EXPECT_EQ(api->generation(), 1);
  EXPECT_EQ(api->connectionStatus.get(), "Sign in to connect this device.");
  EXPECT_FALSE(wrote(test::previewItem()));
  EXPECT_FALSE(wrote(test::sessionItem()));
}

TEST_F(NativeApiTest, ARefreshOfASessionWithoutRenewalOnlyChecksItsExpiry) {
  makeApi();
  // With nothing held, the refresh fails as signedOut without a request.
  auto signedOut = start(executor, api->refreshSession(false));
  executor.runUntilIdle();
  EXPECT_EQ(errorOf<NativeServiceError>(signedOut), NativeServiceError::signedOut());
  EXPECT_EQ(api->connectionStatus.get(), "Sign in to connect this device.");

  NativeSession session = plainSession();
  // The expiry is one unit ahead of now, fresh for the first refresh; advancing 1 ms makes the
  // next one see it expired.
  session.expiresAt = now() + 1;
  api->install(session, false);
  auto fresh = start(executor, api->refreshSession(true));
  executor.runUntilIdle();
  EXPECT_TRUE(fresh.outcome().succeeded());

  executor.advance(1ms);
  auto expired = start(executor, api->refreshSession(false));
  executor.runUntilIdle();
  EXPECT_EQ(errorOf<NativeServiceError>(expired), NativeServiceError::signedOut());
  // A refresh that finds the plain session expired fails but leaves the connected status as it
  // was.
  EXPECT_EQ(api->connectionStatus.get(), "Device connected.");
  EXPECT_TRUE(renewalWire->requests().empty());
}

// Reset and sign-out.

TEST_F(NativeApiTest, TheIdentityChangeOfAResetSeesTheSessionStillHeldAndItsSharedItemsGone) {
  // The components cleared there may still read whom they are clearing for, but nothing they
  // start can be taken for the account that is leaving: the generation has moved, and the
  // shared items that let the notification service act for it are gone.
  storeRecord(aRecord());
  makeApi();
  keychain->put(test::exchangeItem(), "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d");
  keychain->put(test::previewItem(), "context");
  keychain->put(test::sessionItem(), "session");
  api->needsSignIn = true;
  const int before = api->generation();

  struct Seen {
    std::optional<NativeSession> session;
    std::optional<HalvoIdentity> observed;
    int generation;
    std::optional<Uuid> epoch;
    bool needsSignIn;
    std::string status;
    std::optional<std::string> preview;
    std::optional<std::string> exchange;
    std::optional<std::string> sessionItem;
  };
  std::optional<Seen> seen;
  // The handler captures the state at the moment of the identity change within the reset.
  api->onIdentityChange = [&]() {
    seen = Seen{api->session.get(),          api->observedIdentity.get(),
                api->generation(),           api->renewalEpoch(),
                api->needsSignIn.get(),      api->connectionStatus.get(),
                keychain->item(test::previewItem()), keychain->item(test::exchangeItem()),
                keychain->item(test::sessionItem())};
  };

  api->resetSession();

  ASSERT_TRUE(seen);
  // At that moment the session and observed identity are still held, while the generation has
  // already moved and the epoch and needsSignIn are cleared.
  EXPECT_EQ(seen->session, aRecord().session);
  EXPECT_EQ(seen->observed, aRecord().session.identity);
  EXPECT_EQ(seen->generation, before + 1);
  EXPECT_EQ(seen->epoch, std::nullopt);
  EXPECT_FALSE(seen->needsSignIn);
  // The status is still the one from restoring; it changes only after the callback.
  EXPECT_EQ(seen->status, "Saved Halvo sign-in; reconnecting this installation.");
  EXPECT_EQ(seen->preview, std::nullopt);
  EXPECT_EQ(seen->exchange, std::nullopt);
  // The preview and exchange items are gone by then, but the session item is removed only after
  // the callback returns.
  EXPECT_EQ(seen->sessionItem, "session");

  EXPECT_EQ(api->session.get(), std::nullopt);
  EXPECT_EQ(api->observedIdentity.get(), std::nullopt);
  EXPECT_EQ(keychain->item(test::sessionItem()), std::nullopt);
  EXPECT_EQ(api->connectionStatus.get(), "Sign in to connect this device.");
}

TEST_F(NativeApiTest, EveryResetBumpsTheGenerationAndClearsTheStoredItems) {
  storeRecord(aRecord());
  makeApi();
  keychain->put(test::exchangeItem(), "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d");
  keychain->put(test::previewItem(), "context");
  api->needsSignIn = true;

  // Each reset is its own identity change, even with nothing left to clear the second time.
  api->resetSession();
  api->resetSession();
  // The stored record is removed in the background, so the executor must run before the record is
  // checked.
  executor.runUntilIdle();

  EXPECT_EQ(api->generation(), 2);
  EXPECT_EQ(identityChanges, 2);
  EXPECT_EQ(api->session.get(), std::nullopt);
  EXPECT_EQ(api->observedIdentity.get(), std::nullopt);
  EXPECT_EQ(api->renewalEpoch(), std::nullopt);
  EXPECT_EQ(api->lastLinkedAt(), std::nullopt);
  EXPECT_FALSE(api->needsSignIn.get());
  EXPECT_EQ(api->connectionStatus.get(), "Sign in to connect this device.");
  EXPECT_EQ(keychain->item(test::exchangeItem()), std::nullopt);
  EXPECT_EQ(keychain->item(test::previewItem()), std::nullopt);
  // The record of the held epoch goes in the background, without asking the server.
  EXPECT_EQ(storedRecord(), std::nullopt);
  EXPECT_TRUE(renewalWire->requests().empty());
}

TEST_F(NativeApiTest, ForgettingRevokesTheHeldInstallationOnTheServerAndLeavesTheResetToTheCaller) {
  makeApi();
  // Forgetting with no installation held succeeds without any request.
  auto nothing = start(executor, api->forgetInstallation());
  executor.runUntilIdle();
  EXPECT_TRUE(nothing.outcome().succeeded());
  EXPECT_TRUE(renewalWire->requests().empty());

  storeRecord(aRecord());
  // The API is built again so that it restores the record just stored.
  makeApi();
  keychain->put(test::previewItem(), "context");
  renewalWire->enqueue(Answer::json(200, R"({"revoked":true})"));
  auto forgetting = start(executor, api->forgetInstallation());
  executor.runUntilIdle();

  EXPECT_TRUE(forgetting.outcome().succeeded());
  ASSERT_EQ(renewalWire->requests().size(), 1u);
  // One revoke request goes to the record's origin.
  EXPECT_EQ(renewalWire->requests()[0].url, std::string(test::kRecordOrigin) + "/api/halvo/native/v1/session/revoke");
  EXPECT_EQ(storedRecord(), std::nullopt);
  EXPECT_EQ(keychain->item(test::previewItem()), std::nullopt);
  // The record and the preview item are gone, yet the session and epoch are still held, because
  // the reset is left to the caller.
  EXPECT_EQ(api->session.get(), aRecord().session);
  EXPECT_EQ(api->renewalEpoch(), aRecord().epoch);
}

}  // namespace
}  // namespace halvo
