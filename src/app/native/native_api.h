#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/native/native_api_ok.h"
#include "app/native/native_keychain.h"
#include "app/native/native_session_link.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/published.h"
#include "base/task.h"
#include "base/uuid.h"
#include "platform/http_transport.h"
#include "platform/http_transport_factory.h"
#include "platform/keychain.h"
#include "shared/halvo_identity.h"
#include "shared/installation_renewal_client.h"
#include "shared/installation_state.h"
#include "shared/native_session.h"
#include "shared/notification_preview_context.h"

namespace halvo {

// The application's single owner of the native device session: the session every native request
// is signed with, the installation (by its epoch) that can renew it, the one status line of the
// native connection and the sign-in requirement that the views show, and the identity epoch
// (`generation`) that every asynchronous operation on the account captures before it suspends and
// checks when it resumes. It lives on the main loop for the life of the program; tasks that use it
// hold it through shared ownership, so it outlives every request, refresh and adoption under way.
//
// Every member runs on the main loop's executor. Awaiting is the only way its state can change
// under a running operation, which is why each operation re-reads the generation after each wait.
class NativeAPI : public std::enable_shared_from_this<NativeAPI> {
 public:
  // The native API's plain acknowledgement.
  using OK = NativeApiOk;

  // The session a request is signed with and the generation under which it was taken.
  struct Authorization {
    NativeSession session;
    int generation = 0;
  };

  // The stored form of a session without renewal credential (the application's "session" item).
  struct Record {
    std::string origin;
    NativeSession session;

    nlohmann::json toJson() const;
    // Both keys are required; throws DecodingError otherwise.
    static Record fromJson(const nlohmann::json& json);
    // Compact JSON; throws std::invalid_argument for what JSON cannot hold.
    std::string encode() const;
    static Record decode(std::string_view bytes);
  };

  // What the owner works with besides its renewal client and transports.
  struct Collaborators {
    // The application's own items and the shared preview context; used only while persisting.
    std::shared_ptr<Keychain> keychain;
    // The main bundle's identifier, which names the application's own items.
    std::optional<std::string> bundleIdentifier;
    // Names the shared preview context item.
    NotificationPreviewContext::Store::Configuration previewContext;
    // Makes the request routine's transport on first use, unless a test transport is given.
    std::shared_ptr<HttpTransportFactory> transportFactory;
  };

  // Status texts of the native connection.
  static constexpr std::string_view kSignedOutStatus = "Sign in to connect this device.";
  static constexpr std::string_view kInstallationRestoredStatus =
      "Saved Halvo sign-in; reconnecting this installation.";
  static constexpr std::string_view kSignOutPendingStatus = "Sign-out is pending. Reconnect and try signing out again.";
  static constexpr std::string_view kSavedSessionRestoredStatus =
      "Device connection saved; checking when Halvo opens.";
  static constexpr std::string_view kConnectedStatus = "Device connected.";
  static constexpr std::string_view kNoBackgroundDeliveryStatus =
      "Background delivery is not available for this device session. Check Halvo device alerts and the server "
      "connection.";
  static constexpr std::string_view kExpiredStatus =
      "Your Halvo sign-in expired. Sign in again to restore background notifications and incoming calls.";

  // The request routine gives up after 12 s without data and after 20 s in all.
  static constexpr HttpTransport::Limits kTransportLimits{std::chrono::seconds(12), std::chrono::seconds(20)};
  static constexpr std::string_view kPathPrefix = "/api/halvo/native/v1";
  // Answers are held in memory whole before they are decoded; these caps bound what a server, or
  // anything posing as one, can make the application hold.
  static constexpr std::size_t kSuccessAnswerCap = 1'048'576;
  static constexpr std::size_t kErrorAnswerCap = 16'384;

  static constexpr std::string_view kSessionAccount = "session";

  // Builds the owner and restores the stored session: the installation record when it can still
  // renew (or is being revoked) and its origin can become the current one, else, when persisting,
  // the stored session without renewal while it has not expired. Nothing is deleted and the
  // generation stays 0. Without a renewal client the program's shared client is used when
  // persisting, and none otherwise. `executor` is the main loop; it must outlive the owner.
  static std::shared_ptr<NativeAPI> make(Executor& executor, Collaborators collaborators, bool persists,
                                         std::shared_ptr<HttpTransport> testTransport = nullptr,
                                         std::shared_ptr<InstallationRenewalClient> renewalClient = nullptr);

  // Observable state; views subscribe. Other components also set `connectionStatus` and
  // `needsSignIn`.
  Published<std::optional<NativeSession>> session;
  Published<std::optional<HalvoIdentity>> observedIdentity;
  Published<std::string> connectionStatus{std::string(kSignedOutStatus)};
  Published<bool> needsSignIn{false};

  // Told of every reset, identity change and change of installation epoch; the composition root
  // clears each account's state of the other components here.
  std::function<void()> onIdentityChange;

  int generation() const { return generation_; }
  // When a session was last installed, in milliseconds since 1970.
  std::optional<double> lastLinkedAt() const { return lastLinkedAt_; }
  bool persists() const { return persists_; }
  const std::shared_ptr<InstallationRenewalClient>& renewalClient() const { return renewalClient_; }
  // The epoch of the installation record that `session` belongs to; none for a session without
  // renewal credential.
  const std::optional<Uuid>& renewalEpoch() const { return renewalEpoch_; }
  const std::shared_ptr<HttpTransport>& testTransport() const { return testTransport_; }

  // The request routine's own transport, made on first use with the routine's limits.
  std::shared_ptr<HttpTransport> transport();

  // The held session with the current generation, while the session is valid and unexpired.
  std::optional<Authorization> authorization() const;

  // Makes `session` the held session. Throws NativeServiceError::invalidResponse, changing nothing,
  // for an invalid or expired session, and after the identity-change steps when the session
  // cannot be stored.
  void install(const NativeSession& session, bool previewConsent);

  // Records the identity the web application reports, resetting first when it differs from the
  // one observed or held.
  void observe(const HalvoIdentity& identity);

  // Adopts a session linked through the web sign-in. A session without renewal is installed at
  // once; a renewable one is stored as the installation record under the renewal lock and then
  // refreshed. The link, the generation and `generationGuard` keep a stale adoption from storing
  // or installing anything for the wrong account.
  Task<void> adoptLinkedSession(NativeSession session, bool previewConsent, RenewalDevice device,
                                std::shared_ptr<const NativeSessionLink> link, int linkGeneration);

  // True while the generation is still `capturedGeneration` and the link is current for
  // `linkGeneration`; false once the owner is gone.
  std::function<bool()> generationGuard(int capturedGeneration, std::shared_ptr<const NativeSessionLink> link,
                                        int linkGeneration) const;

  // Keeps the held session usable: renews an installation session under the renewal lock, or
  // confirms that a session without renewal has not expired. Throws NativeServiceError::signedOut,
  // a RenewalFailure, or the install's error.
  Task<void> refreshSession(bool force);

  // Whether the stored record of the held installation is being revoked.
  bool revocationPending() const;

  // The local sign-out of the whole application; never fails.
  void resetSession();

  // Deletes the shared preview context item while persisting, so the notification service has
  // none until the next link stores one; nothing when the item cannot be named. Never reports.
  void deletePreviewContext() const;

  // Revokes the held installation on the server under the renewal lock; the caller resets after
  // a success.
  Task<void> forgetInstallation();

  // A request body: a dictionary of JSON values, so that an empty one is still written `{}`.
  using Body = nlohmann::json::object_t;

  // Sends an authenticated request to `kPathPrefix` + `path` on the current origin and decodes a
  // 2xx answer as T (through `T::fromJson`). With a body the request is a POST, else a GET. Without an authorization the held session is refreshed and used. A renewable 401
  // is renewed once when `retry` is true. Throws NativeServiceError, or unchanged the error of the
  // refresh, the transport, the encoding or the decoding.
  template <class T>
  Task<T> send(std::string path, std::optional<Body> body, std::optional<Authorization> authorization,
               bool retry);

  struct Passkey {
   private:
    Passkey() = default;
    friend class NativeAPI;
  };
  NativeAPI(Passkey, Executor& executor, Collaborators collaborators, bool persists,
            std::shared_ptr<HttpTransport> testTransport, std::shared_ptr<InstallationRenewalClient> renewalClient);
  NativeAPI(const NativeAPI&) = delete;
  NativeAPI& operator=(const NativeAPI&) = delete;

 private:
  void restore();
  // Whether an answer signed under `signedGeneration` for `signedIdentity` still belongs to the
  // held session.
  bool stillCurrent(int signedGeneration, const HalvoIdentity& signedIdentity) const;

  static Task<void> adoptTask(std::shared_ptr<NativeAPI> self, NativeSession session, bool previewConsent,
                              RenewalDevice device, std::shared_ptr<const NativeSessionLink> link, int linkGeneration);
  static Task<void> refreshTask(std::shared_ptr<NativeAPI> self, bool force);
  static Task<void> forgetTask(std::shared_ptr<NativeAPI> self);
  // The request routine up to the answer's bytes: those of a 2xx answer are returned, every other
  // outcome is thrown.
  static Task<std::string> fetchAnswer(std::shared_ptr<NativeAPI> self, std::string path,
                                       std::optional<Body> body, std::optional<Authorization> authorization,
                                       bool retry);
  template <class T>
  static Task<T> decodeAnswer(std::shared_ptr<NativeAPI> self, std::string path, std::optional<Body> body,
                              std::optional<Authorization> authorization, bool retry);

  Executor& executor_;
  std::shared_ptr<Keychain> keychain_;
  std::optional<NativeKeychain> nativeKeychain_;
  std::optional<NotificationPreviewContext::Store> previewContext_;
  std::shared_ptr<HttpTransportFactory> transportFactory_;
  std::shared_ptr<HttpTransport> transport_;

  std::optional<double> lastLinkedAt_;
  int generation_ = 0;
  bool persists_;
  std::shared_ptr<HttpTransport> testTransport_;
  std::shared_ptr<InstallationRenewalClient> renewalClient_;
  std::optional<Uuid> renewalEpoch_;
  // Set once this program has deleted the "session" item, or found it missing, and cleared before
  // every write of it: only this program writes that item, so while set the item is known to be
  // gone and an adoption need not ask the keychain to delete it again.
  bool sessionItemGone_ = false;
};

template <class T>
Task<T> NativeAPI::send(std::string path, std::optional<Body> body,
                        std::optional<Authorization> authorization, bool retry) {
  return decodeAnswer<T>(shared_from_this(), std::move(path), std::move(body), std::move(authorization), retry);
}

template <class T>
Task<T> NativeAPI::decodeAnswer(std::shared_ptr<NativeAPI> self, std::string path, std::optional<Body> body,
                                std::optional<Authorization> authorization, bool retry) {
  auto fetching = fetchAnswer(std::move(self), std::move(path), std::move(body), std::move(authorization), retry);
  const std::string bytes = co_await std::move(fetching);
  // The media type is not examined: the body decodes as T or the request fails.
  T answer = T::fromJson(parseJson(bytes));
  co_return answer;
}

}  // namespace halvo
