#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "base/uuid.h"
#include "platform/http_transport.h"
#include "platform/http_transport_factory.h"
#include "shared/installation_renewal_store.h"
#include "shared/installation_state.h"
#include "shared/native_session.h"

namespace halvo {

// Carries out the three operations that change the installation record: `prepare` stores a newly
// linked renewable session, `refresh` exchanges the record's refresh token for a new session and
// `revoke` ends the installation on the server and removes the record. Every caller runs each
// operation inside the store's `withLock`, so a read-modify-write of the record never interleaves
// with another one, in this program or the other.
//
// An operation on the server is written into the record before its request is sent and is sent
// again, with the same request identifier and credential, until an answer settles it. A program
// that stops mid-request (a crash, the service's time limit, a cancelled task) therefore leaves
// the operation behind for whichever program renews next.
//
// The client holds no mutable state, so one client serves all callers of a program. Its tasks
// keep the client alive until they finish.
class InstallationRenewalClient : public std::enable_shared_from_this<InstallationRenewalClient> {
 public:
  // The renewal endpoints give up after 7 s without data and after 9 s in all, well within the
  // 10 s that the other program waits for the renewal lock.
  static constexpr HttpTransport::Limits kTransportLimits{std::chrono::seconds(7), std::chrono::seconds(9)};
  // Answers are tiny; anything larger is refused as soon as it is seen to be larger.
  static constexpr std::size_t kMaxAnswerBytes = 65536;
  // How long a failed refresh keeps both programs from asking the server again.
  static constexpr double kBackOffMilliseconds = 5000;
  static constexpr std::string_view kEndpointPath = "/api/halvo/native/v1/session/";

  // A client on a transport of its own, made by `factory` with the renewal limits.
  static std::shared_ptr<InstallationRenewalClient> make(std::shared_ptr<InstallationRenewalStore> store,
                                                         HttpTransportFactory& factory);
  // A client on a transport the caller made and keeps using.
  static std::shared_ptr<InstallationRenewalClient> make(std::shared_ptr<InstallationRenewalStore> store,
                                                         std::shared_ptr<HttpTransport> transport);

  // The program's one client. Each program's main installs the store and the transport factory
  // once, before anything renews; the client itself is made on first use. Calling `shared`
  // before `installShared`, or installing twice, is a programming error (std::logic_error).
  static void installShared(std::shared_ptr<InstallationRenewalStore> store,
                            std::shared_ptr<HttpTransportFactory> factory);
  static std::shared_ptr<InstallationRenewalClient> shared();

  const std::shared_ptr<InstallationRenewalStore>& store() const { return store_; }
  // Whether the transport was made for this client rather than handed in.
  bool ownsTransport() const { return ownsTransport_; }

  // Stores a linked renewable session as the record and returns it. A record of the same origin,
  // account and installation is kept with its epoch, device and operation fields; its session is
  // replaced only when no refresh is pending and the given one expires later or carries the same
  // tokens. Any other record, and a stored one that cannot be used at all, is replaced by a new
  // record with a new epoch. Throws `accountChanged` when `isCurrent` answers false (nothing is
  // touched), `busy` when the same installation is being revoked, and `storage` from the keychain.
  InstallationState prepare(const std::function<bool()>& isCurrent, const std::string& origin,
                            const NativeSession& session, const RenewalDevice& device, bool previews) const;

  // Returns the record with a session that is fresh enough, renewing it first when it is due,
  // forced, or when an earlier refresh is still pending. `expectedEpoch` (when given) is the
  // installation the caller holds; `rejectedToken` is an access token the caller saw refused, which
  // forces a renewal only while it is still the stored one.
  Task<InstallationState> refresh(std::optional<Uuid> expectedEpoch, bool force,
                                  std::optional<std::string> rejectedToken) const;

  // Ends the installation of `epoch`: on the server first when `remote` is true, then locally. A
  // record of another installation, or none, is left alone.
  Task<void> revoke(Uuid epoch, bool remote) const;

  // Sends one refresh or revoke of the record's installation and returns the answer's bytes when
  // it is a 200 with a JSON body. `operation` is "refresh" or "revoke".
  Task<std::string> send(InstallationState record, std::string requestId, std::string credential,
                         std::string operation) const;

  struct Passkey {
   private:
    Passkey() = default;
    friend class InstallationRenewalClient;
  };
  InstallationRenewalClient(Passkey, std::shared_ptr<InstallationRenewalStore> store,
                            std::shared_ptr<HttpTransport> transport, bool ownsTransport);

 private:
  static Task<InstallationState> refreshTask(std::shared_ptr<const InstallationRenewalClient> self,
                                             std::optional<Uuid> expectedEpoch, bool force,
                                             std::optional<std::string> rejectedToken);
  static Task<void> revokeTask(std::shared_ptr<const InstallationRenewalClient> self, Uuid epoch, bool remote);
  static Task<std::string> sendTask(std::shared_ptr<const InstallationRenewalClient> self, InstallationState record,
                                    std::string requestId, std::string credential, std::string operation);

  std::shared_ptr<InstallationRenewalStore> store_;
  std::shared_ptr<HttpTransport> transport_;
  bool ownsTransport_;
};

}  // namespace halvo
