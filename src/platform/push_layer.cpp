#include "platform/push_layer.h"

#include <sys/random.h>

#include <cerrno>
#include <utility>

#include "base/json.h"
#include "base/spawn.h"
#include "base/uuid.h"

namespace halvo {

namespace {

// 32 bytes from the kernel's random source, or none when it cannot give them.
std::optional<std::string> randomToken() {
  std::string token(PushLayer::kTokenBytes, '\0');
  std::size_t filled = 0;
  while (filled < token.size()) {
    const ssize_t got = ::getrandom(token.data() + filled, token.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  return token;
}

// The payload's "aps" dictionary, or an empty object.
const nlohmann::json& apsOf(const nlohmann::json& payload) {
  static const nlohmann::json kNone = nlohmann::json::object();
  const auto aps = payload.find("aps");
  return aps != payload.end() && aps->is_object() ? *aps : kNone;
}

// A sound is asked for by a sound name or a sound dictionary, as the platform reads "sound".
bool asksForSound(const nlohmann::json& payload) {
  const nlohmann::json& aps = apsOf(payload);
  const auto sound = aps.find("sound");
  if (sound == aps.end()) return false;
  return (sound->is_string() && !sound->get_ref<const std::string&>().empty()) || sound->is_object();
}

// A text member of the service's content: "" when absent, none when it is not a string.
std::optional<std::string> textMember(const nlohmann::json& content, const char* key) {
  const auto member = content.find(key);
  if (member == content.end()) return std::string();
  if (!member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

KeychainQuery PushLayer::tokenItem(std::string nativeService) {
  return KeychainQuery{KeychainSchema::native, std::move(nativeService), std::string(kTokenAccount), ""};
}

std::shared_ptr<PushLayer> PushLayer::make(Executor& executor, Collaborators collaborators) {
  return std::make_shared<PushLayer>(Passkey(), executor, std::move(collaborators));
}

PushLayer::PushLayer(Passkey, Executor& executor, Collaborators collaborators)
    : executor_(executor), collaborators_(std::move(collaborators)) {}

void PushLayer::setDelegate(std::weak_ptr<RemoteNotificationsDelegate> delegate) { delegate_ = std::move(delegate); }

void PushLayer::registerForRemoteNotifications() {
  const std::weak_ptr<PushLayer> weak = weak_from_this();
  const std::uint64_t generation = generation_;
  executor_.post([weak, generation]() {
    const auto self = weak.lock();
    // An unregistration since the request overrides it.
    if (self && self->generation_ == generation) self->completeRegistration();
  });
}

void PushLayer::unregisterForRemoteNotifications() {
  ++generation_;
  registered_ = false;
  collaborators_.keychain->remove(collaborators_.tokenItem);
}

void PushLayer::completeRegistration() {
  Keychain& keychain = *collaborators_.keychain;
  const KeychainRead stored = keychain.copyMatching(collaborators_.tokenItem);
  std::optional<std::string> token;
  std::optional<PlatformError> failure;
  if (stored.status == KeychainStatus::success && stored.data.size() == kTokenBytes) {
    token = stored.data;
  } else if (stored.status == KeychainStatus::failure) {
    failure = PlatformError(std::string(kErrorDomain), kKeyringUnavailable, "The keyring is not available.");
  } else if (!(token = randomToken())) {
    failure = PlatformError(std::string(kErrorDomain), kNoRandomSource, "No random source is available.");
  } else {
    // A stored item of another size is damaged and is replaced; a missing one is created.
    const KeychainStatus written = stored.status == KeychainStatus::success
                                       ? keychain.update(collaborators_.tokenItem, *token)
                                       : keychain.add(collaborators_.tokenItem, *token);
    if (written != KeychainStatus::success) {
      token.reset();
      failure = PlatformError(std::string(kErrorDomain), kKeyringUnavailable, "The keyring is not available.");
    }
  }

  registered_ = token.has_value();
  const auto delegate = delegate_.lock();
  if (!delegate) return;
  if (token) {
    delegate->didRegisterForRemoteNotifications(std::move(*token));
  } else {
    delegate->didFailToRegisterForRemoteNotifications(*failure);
  }
}

std::optional<PushLayer::Refusal> PushLayer::deliver(std::string_view payload) {
  if (payload.size() > kMaxPayloadBytes) return Refusal::invalidPayload;
  std::optional<nlohmann::json> parsed = parseJsonObject(payload);
  if (!parsed) return Refusal::invalidPayload;
  if (!registered_) return Refusal::notRegistered;
  // Counted on arrival: a clearing from here on withdraws the notification wherever it is, before
  // its turn comes or while the notification service rewrites it.
  const std::uint64_t clearing = collaborators_.notifications->clearings();
  spawn(executor_, present(shared_from_this(), std::move(*parsed), clearing));
  return std::nullopt;
}

nlohmann::json PushLayer::contentOf(const nlohmann::json& payload) {
  nlohmann::json content{{"title", ""}, {"subtitle", ""}, {"body", ""}};
  const nlohmann::json& aps = apsOf(payload);
  if (const auto alert = aps.find("alert"); alert != aps.end()) {
    if (alert->is_string()) {
      content["body"] = *alert;
    } else if (alert->is_object()) {
      for (const char* key : {"title", "subtitle", "body"}) {
        const auto text = alert->find(key);
        if (text != alert->end() && text->is_string()) content[key] = *text;
      }
    }
  }
  content["userInfo"] = payload;
  content["attachments"] = nlohmann::json::array();
  return content;
}

bool PushLayer::asksForMutableContent(const nlohmann::json& payload) {
  const nlohmann::json& aps = apsOf(payload);
  const auto flag = aps.find("mutable-content");
  return flag != aps.end() && flag->is_number() && *flag == 1;
}

std::optional<NotificationContent> PushLayer::notificationContent(const nlohmann::json& content, bool sound) {
  if (!content.is_object()) return std::nullopt;
  NotificationContent notification;
  std::optional<std::string> title = textMember(content, "title");
  std::optional<std::string> subtitle = textMember(content, "subtitle");
  std::optional<std::string> body = textMember(content, "body");
  if (!title || !subtitle || !body) return std::nullopt;
  notification.title = std::move(*title);
  notification.subtitle = std::move(*subtitle);
  notification.body = std::move(*body);
  if (const auto userInfo = content.find("userInfo"); userInfo != content.end()) {
    if (!userInfo->is_object()) return std::nullopt;
    notification.userInfo = *userInfo;
  }
  notification.sound = sound;
  if (const auto attachments = content.find("attachments");
      attachments != content.end() && attachments->is_array()) {
    for (const auto& attachment : *attachments) {
      if (!attachment.is_object()) continue;
      const auto path = attachment.find("path");
      if (path == attachment.end() || !path->is_string()) continue;
      const std::filesystem::path file(path->get<std::string>());
      if (!file.is_absolute()) continue;
      notification.imagePath = file;
      break;
    }
  }
  return notification;
}

Task<void> PushLayer::present(std::shared_ptr<PushLayer> self, nlohmann::json payload, std::uint64_t clearing) {
  if (const auto delegate = self->delegate_.lock()) delegate->didReceiveRemoteNotification(payload);

  const nlohmann::json original = contentOf(payload);
  const bool sound = asksForSound(payload);
  std::optional<NotificationContent> shown = notificationContent(original, sound);
  // A payload without alert text is a silent notification: nothing to show, and nothing for the
  // notification service to rewrite.
  if (!shown || (shown->title.empty() && shown->subtitle.empty() && shown->body.empty())) co_return;

  if (asksForMutableContent(payload) && self->collaborators_.serviceHost) {
    auto rewriting = self->collaborators_.serviceHost->rewrite(original);
    const nlohmann::json delivered = co_await std::move(rewriting);
    // Content the service got wrong is not shown; the original is.
    if (std::optional<NotificationContent> rewritten = notificationContent(delivered, sound)) {
      shown = std::move(rewritten);
    }
  }

  // Cleared since it arrived (a sign-out, another account): what the service made of it may be the
  // previous account's message, and nothing of it is shown. From `add` on, the centre itself
  // withdraws it.
  if (self->collaborators_.notifications->clearings() != clearing) co_return;

  NotificationRequest request{Uuid::random().upperString(), std::move(*shown), NotificationOrigin::remote};
  try {
    auto adding = self->collaborators_.notifications->add(std::move(request));
    co_await std::move(adding);
  } catch (const std::exception&) {
    // Not allowed, or the notification service failed: as on the platform, the notification is
    // simply not shown.
  }
}

}  // namespace halvo
