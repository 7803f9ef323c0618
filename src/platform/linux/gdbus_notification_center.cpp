/*
 * Posts notifications through the notification service on the session bus and keeps track of the
 * ones it delivered. make() subscribes to the service's signals and to NameOwnerChanged for its
 * name; both callbacks hold weak pointers, so a signal that arrives after the center is gone is
 * dropped. post() checks consent and settings, asks the current owner for its capabilities, sends
 * Notify to that same unique name and records the returned server id in `delivered_` under the
 * request's identifier, with the owner and a sequence number. Signals find their entry by owner
 * and server id: a close drops it, ActivationToken stores a token, and the default action hands a
 * NotificationResponse to the delegate. A change of owner forgets every entry and token of the
 * former one, and `clearings_` lets a clearing withdraw posts still in flight.
 */
#include "platform/linux/gdbus_notification_center.h"

#include <algorithm>
#include <utility>

#include "base/spawn.h"
#include "platform/linux/gio_awaitable.h"
#include "platform/platform_error.h"

namespace halvo {

namespace {

using MessagePtr = GObjectPtr<GDBusMessage>;

// Kept as strings so that `c_str()` can be passed to GLib's C calls.
const std::string kServiceNameText(GDBusNotificationCenter::kServiceName);
const std::string kServicePathText(GDBusNotificationCenter::kServicePath);
// The only action offered; onSignal treats its key as the click on the notification itself.
constexpr const char* kDefaultAction = "default";
constexpr const char* kDefaultActionLabel = "Open";
constexpr const char* kCategory = "im.received";
constexpr const char* kMessageSound = "message-new-instant";

// Raised when consent must be asked and no prompt was given.
PlatformError promptUnavailable() {
  return PlatformError(std::string(NotificationCenter::kErrorDomain), NotificationCenter::kPromptUnavailable,
                       "The notification permission prompt is not available.");
}

PlatformError serviceFailure(std::string description) {
  return PlatformError(std::string(NotificationCenter::kErrorDomain), NotificationCenter::kServiceFailed,
                       std::move(description));
}

MessagePtr methodCall(const char* destination, const char* path, const char* interface, const char* method,
                      GVariant* body) {
  // The message is adopted; a floating body is taken over by the message.
  MessagePtr message = MessagePtr::adopt(g_dbus_message_new_method_call(destination, path, interface, method));
  if (body) g_dbus_message_set_body(message.get(), body);
  return message;
}

// Sends a method call and awaits its reply, which may be an error reply. Throws PlatformError
// when no reply comes (no connection, a time-out).
Task<MessagePtr> exchange(GMainContext* context, GObjectPtr<GDBusConnection> connection, MessagePtr message) {
  // The lambda captures the connection, the message and the cancellable by value, so all three
  // live as long as the send.
  const GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  auto sending = awaitGio(context, cancellable.get(),
                          [connection, message, cancellable](GAsyncReadyCallback callback, gpointer data) {
                            g_dbus_connection_send_message_with_reply(
                                connection.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr,
                                cancellable.get(), callback, data);
                          });
  const AsyncResultPtr result = co_await std::move(sending);
  GError* failure = nullptr;
  // A null reply means no reply at all; an error reply is still a message and is returned for the
  // caller to inspect.
  MessagePtr reply =
      MessagePtr::adopt(g_dbus_connection_send_message_with_reply_finish(connection.get(), result.get(), &failure));
  const GErrorPtr error(failure);
  // GLib's own error text is used when it has one.
  if (!reply) throw serviceFailure(error ? error->message : "The notification service did not answer.");
  co_return reply;
}

bool isError(GDBusMessage* reply) { return g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR; }

// The reply's body when it has `type`, else null.
GVariant* bodyOf(GDBusMessage* reply, const char* type) {
  // An error reply carries no body to read, so callers get null and report describeError instead.
  if (isError(reply)) return nullptr;
  GVariant* body = g_dbus_message_get_body(reply);
  return body && g_variant_is_of_type(body, G_VARIANT_TYPE(type)) ? body : nullptr;
}

// D-Bus strings are valid UTF-8 without NUL, and GLib refuses anything else with a critical
// warning and a placeholder in place of the whole text. Text from the page or the server may be
// neither, so every ill-formed sequence and NUL becomes U+FFFD and the rest of the text stays.
std::string validText(const std::string& text) {
  // The made-valid copy is newly allocated; it is copied into the std::string and then freed. For
  // example, "a", a lone 0xFF byte and "b" come out as "a", U+FFFD and "b".
  return GCharPtr(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))).get();
}

std::string describeError(GDBusMessage* reply) {
  const char* name = g_dbus_message_get_error_name(reply);
  // A reply that names no error gives "unknown error".
  return std::string("The notification service refused the notification (") + (name ? name : "unknown error") + ").";
}

}  // namespace

std::shared_ptr<GDBusNotificationCenter> GDBusNotificationCenter::make(
    GlibExecutor& executor, GDBusConnection* connection, Configuration configuration,
    std::shared_ptr<UserDefaults> defaults, std::shared_ptr<NotificationConsentPrompt> prompt) {
  // Passkey lets std::make_shared reach a constructor that only make() can use; subscribe() waits
  // until now because weak_from_this() is empty before a shared owner exists.
  auto center = std::make_shared<GDBusNotificationCenter>(Passkey(), executor, connection, std::move(configuration),
                                                          std::move(defaults), std::move(prompt));
  center->subscribe();
  return center;
}

GDBusNotificationCenter::GDBusNotificationCenter(Passkey, GlibExecutor& executor, GDBusConnection* connection,
                                                 Configuration configuration, std::shared_ptr<UserDefaults> defaults,
                                                 std::shared_ptr<NotificationConsentPrompt> prompt)
    : executor_(executor),
      connection_(GObjectPtr<GDBusConnection>::ref(connection)),
      configuration_(std::move(configuration)),
      defaults_(std::move(defaults)),
      prompt_(std::move(prompt)) {}

GDBusNotificationCenter::~GDBusNotificationCenter() {
  // A subscription id of 0 means none was made.
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
  if (ownerSubscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_.get(), ownerSubscription_);
}

void GDBusNotificationCenter::subscribe() {
  // Every sender is heard, and each signal is checked against the owner of the notification it
  // names: a match on the well-known name would also let through signals sent straight to us.
  auto* weak = new std::weak_ptr<GDBusNotificationCenter>(weak_from_this());
  // GDBus calls a subscription's callback in the thread-default context at the time of
  // subscribing, so this puts both callbacks on the executor's loop.
  ThreadDefaultContext scope(executor_.context());
  subscription_ = g_dbus_connection_signal_subscribe(
      connection_.get(), nullptr, kServiceNameText.c_str(), nullptr, kServicePathText.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal, GVariant* parameters,
         gpointer data) {
        const auto self = static_cast<std::weak_ptr<GDBusNotificationCenter>*>(data)->lock();
        // A signal without a sender or a name is ignored.
        if (self && sender && signal) self->onSignal(sender, signal, parameters);
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<GDBusNotificationCenter>*>(data); });

  // Only the bus itself speaks for who owns a name.
  auto* owners = new std::weak_ptr<GDBusNotificationCenter>(weak_from_this());
  // Filtered by sender, interface, member and path, and by the first argument being the service
  // name.
  ownerSubscription_ = g_dbus_connection_signal_subscribe(
      connection_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      kServiceNameText.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        if (const auto self = static_cast<std::weak_ptr<GDBusNotificationCenter>*>(data)->lock()) {
          self->ownerChanged(parameters);
        }
      },
      owners, [](gpointer data) { delete static_cast<std::weak_ptr<GDBusNotificationCenter>*>(data); });
}

void GDBusNotificationCenter::ownerChanged(GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* name = nullptr;
  const gchar* before = nullptr;
  const gchar* after = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
  const std::string former(before);
  // Only a loss counts: an empty former owner means the name was just taken, and an equal one is
  // no change. Example: ":1.40" giving way to ":1.52" marks ":1.40" as former.
  if (std::string_view(name) != kServiceName || former.empty() || former == after) return;
  // Remembered so that a Notify answer still coming from that owner is dropped in post().
  formerOwners_.insert(former);
  std::erase_if(delivered_, [&former](const auto& item) { return item.second.owner == former; });
  // Tokens are keyed by owner and server id, so the owner is the first half of the key.
  std::erase_if(activationTokens_, [&former](const auto& item) { return item.first.first == former; });
}

// A linear scan, since server ids are unique only within one owner and the map is keyed by request
// identifier.
GDBusNotificationCenter::Entry* GDBusNotificationCenter::entryFor(std::string_view owner, std::uint32_t serverId) {
  for (auto& [identifier, entry] : delivered_) {
    if (entry.serverId == serverId && entry.owner == owner) return &entry;
  }
  return nullptr;
}

void GDBusNotificationCenter::onSignal(std::string_view sender, std::string_view signal, GVariant* parameters) {
  guint32 id = 0;
  if (signal == "NotificationClosed") {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    if (Entry* entry = entryFor(sender, id)) {
      // The token is erased before the entry because its key reads `entry->owner`, which is gone
      // once the entry is erased.
      activationTokens_.erase({entry->owner, id});
      delivered_.erase(entry->notification.request.identifier);
    }
    return;
  }
  if (signal != "ActionInvoked" && signal != "ActivationToken") return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  const gchar* text = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &text);
  // Ids this center did not deliver, or already forgot, match no entry and are ignored.
  Entry* entry = entryFor(sender, id);
  if (!entry) return;
  if (signal == "ActivationToken") {
    // A later token for the same notification replaces the earlier one.
    activationTokens_[{entry->owner, id}] = text;
    return;
  }
  // Any other action key is ignored.
  if (std::string_view(text) != kDefaultAction) return;

  // The notification is copied, and the entry stays in `delivered_` until the service reports it
  // closed.
  NotificationResponse response{entry->notification, kDefaultAction, std::nullopt};
  if (const auto token = activationTokens_.find({entry->owner, id}); token != activationTokens_.end()) {
    response.activationToken = std::move(token->second);
    // The token is moved into the response and forgotten, so it is handed out at most once.
    activationTokens_.erase(token);
  }
  // The delegate's task is spawned on the executor; with no delegate left the click is dropped.
  if (const auto delegate = delegate_.lock()) spawn(executor_, delegate->didReceive(std::move(response)));
}

std::string GDBusNotificationCenter::desktopSwitchPath(std::string_view applicationId) {
  // GNOME files each application under its desktop id, lower-cased, with every character other
  // than a letter, a digit or "-" replaced by "-".
  std::string name(applicationId);
  // Works byte by byte, so each byte of a non-ASCII character becomes its own "-". Example:
  // "org.example.App" gives "org-example-app".
  for (char& c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    c = kept ? g_ascii_tolower(c) : '-';
  }
  return "/org/gnome/desktop/notifications/application/" + name + "/";
}

GDBusNotificationCenter::DesktopSwitch GDBusNotificationCenter::desktopSwitch() const {
  DesktopSwitch found;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // There is no default source when no schemas are installed; the switch then keeps
  // DesktopSwitch's defaults.
  if (!source) return found;
  const std::string schemaId(kDesktopSwitchSchema);
  // TRUE also searches the sources the default one extends.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId.c_str(), TRUE);
  if (!schema) return found;
  const std::string path = desktopSwitchPath(configuration_.applicationId);
  // The schema is relocatable, so it is opened at the application's own path.
  const GObjectPtr<GSettings> settings = GObjectPtr<GSettings>::adopt(g_settings_new_full(schema, nullptr, path.c_str()));
  // A key the schema lacks leaves that field at its default.
  if (g_settings_schema_has_key(schema, "enable")) found.enabled = g_settings_get_boolean(settings.get(), "enable");
  if (g_settings_schema_has_key(schema, "show-banners")) {
    found.banners = g_settings_get_boolean(settings.get(), "show-banners");
  }
  // The settings object holds its own reference to the schema, so this one can go.
  g_settings_schema_unref(schema);
  return found;
}

// The shared pointer is handed to the coroutine so the center lives until it ends.
Task<NotificationSettings> GDBusNotificationCenter::notificationSettings() { return readSettings(shared_from_this()); }

Task<std::optional<std::string>> GDBusNotificationCenter::serviceOwner(std::shared_ptr<GDBusNotificationCenter> self) {
  // The bus itself answers GetNameOwner; an error reply, such as for a name nobody owns, gives
  // none.
  auto asking = exchange(self->executor_.context(), self->connection_,
                         methodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetNameOwner", g_variant_new("(s)", kServiceNameText.c_str())));
  const MessagePtr reply = co_await std::move(asking);
  GVariant* body = bodyOf(reply.get(), "(s)");
  if (!body) co_return std::nullopt;
  const gchar* owner = nullptr;
  g_variant_get(body, "(&s)", &owner);
  co_return std::string(owner);
}

Task<NotificationSettings> GDBusNotificationCenter::readSettings(std::shared_ptr<GDBusNotificationCenter> self) {
  // Both local records are read before the only await.
  const std::optional<std::string> consent = self->defaults_->string(kNotificationConsentKey);
  const DesktopSwitch desktop = self->desktopSwitch();
  std::optional<std::string> owner;
  try {
    auto asking = serviceOwner(self);
    // Only PlatformError, meaning no reply at all, is absorbed; any other exception passes on.
    owner = co_await std::move(asking);
  } catch (const PlatformError&) {
    // Without an answer from the bus there is no service to count on.
  }

  NotificationSettings settings;
  // The order decides: a stored refusal wins, no stored grant leaves it undetermined, then the
  // desktop's switch, then the service. Example: granted, switch on, no owner gives ephemeral.
  if (consent == kNotificationConsentRefused) {
    settings.authorizationStatus = authorization::denied;
  } else if (consent != kNotificationConsentGranted) {
    settings.authorizationStatus = authorization::notDetermined;
  } else if (!desktop.enabled) {
    settings.authorizationStatus = authorization::denied;
  } else if (!owner) {
    settings.authorizationStatus = authorization::ephemeral;
  } else {
    settings.authorizationStatus = authorization::authorized;
  }
  // 2 only when authorized, 1 for every other status.
  settings.alertSetting = settings.authorizationStatus == authorization::authorized ? 2 : 1;
  settings.alertStyle = desktop.banners ? 1 : 0;
  co_return settings;
}

Task<bool> GDBusNotificationCenter::requestAuthorization() { return askConsent(shared_from_this()); }

Task<bool> GDBusNotificationCenter::askConsent(std::shared_ptr<GDBusNotificationCenter> self) {
  const std::optional<std::string> consent = self->defaults_->string(kNotificationConsentKey);
  // A recorded answer is returned without prompting.
  if (consent == kNotificationConsentGranted) co_return true;
  if (consent == kNotificationConsentRefused) co_return false;
  if (!self->prompt_) throw promptUnavailable();
  auto asking = self->prompt_->ask();
  const std::optional<bool> answer = co_await std::move(asking);
  // A prompt closed without an answer records nothing, so that it is asked again next time.
  if (answer) {
    self->defaults_->setString(kNotificationConsentKey,
                               *answer ? kNotificationConsentGranted : kNotificationConsentRefused);
  }
  // A prompt closed without an answer returns false.
  co_return answer.value_or(false);
}

Task<void> GDBusNotificationCenter::add(NotificationRequest request) {
  return post(shared_from_this(), std::move(request));
}

Task<void> GDBusNotificationCenter::post(std::shared_ptr<GDBusNotificationCenter> self, NotificationRequest request) {
  // A clearing after this point (a sign-out) withdraws the post.
  const std::uint64_t clearing = self->clearings_;
  const auto withdrawn = [&self, clearing]() { return self->clearings_ != clearing; };

  auto reading = readSettings(self);
  const NotificationSettings settings = co_await std::move(reading);
  if (withdrawn()) co_return;
  // An ephemeral status still posts; only notDetermined and denied refuse.
  if (settings.authorizationStatus == authorization::notDetermined ||
      settings.authorizationStatus == authorization::denied) {
    throw PlatformError(std::string(kErrorDomain), kNotAllowed, "Notifications are not allowed for this application.");
  }

  Notification notification{std::move(request), self->executor_.clock().nowMilliseconds()};
  PresentationOptions options = presentation::badge | presentation::sound | presentation::banner;
  // While the application is active nothing is shown unless the delegate asks for it; with no
  // delegate the options stay none and the post ends below.
  if (self->isActive_ && self->isActive_()) {
    options = presentation::none;
    if (const auto delegate = self->delegate_.lock()) {
      auto asking = delegate->willPresent(notification);
      options = co_await std::move(asking);
    }
  }
  // Only the banner decides whether anything is sent; badge and sound alone send nothing.
  if ((options & presentation::banner) == 0 || withdrawn()) co_return;

  // The service that answers now is the one the notification goes to, so that its capabilities
  // and its id belong together.
  auto probing = exchange(self->executor_.context(), self->connection_,
                          methodCall(kServiceNameText.c_str(), kServicePathText.c_str(), kServiceNameText.c_str(),
                                     "GetCapabilities", nullptr));
  const MessagePtr capabilitiesReply = co_await std::move(probing);
  if (withdrawn()) co_return;
  GVariant* capabilities = bodyOf(capabilitiesReply.get(), "(as)");
  // The reply's sender is the unique name of the owner answering now; Notify goes to that name
  // rather than the well-known one.
  const char* sender = g_dbus_message_get_sender(capabilitiesReply.get());
  if (!capabilities || !sender) throw serviceFailure(describeError(capabilitiesReply.get()));
  const std::string owner(sender);
  bool markup = false;
  {
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(capabilities, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &capability)) markup = markup || std::string_view(capability) == "body-markup";
    g_variant_iter_free(iter);
  }

  const NotificationContent& content = notification.request.content;
  const std::string summary = validText(content.title);
  // A subtitle goes on its own line above the body: "Re: plan" and "See you" give "Re: plan\nSee
  // you".
  std::string body = validText(content.subtitle.empty() ? content.body : content.subtitle + "\n" + content.body);
  // Escaped after validText, so "&", "<" and ">" show as text rather than markup.
  if (markup) body = GCharPtr(g_markup_escape_text(body.c_str(), -1)).get();

  guint32 replaces = 0;
  if (const auto earlier = self->delivered_.find(notification.request.identifier);
      earlier != self->delivered_.end() && earlier->second.owner == owner) {
    replaces = earlier->second.serverId;
  }

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", kDefaultAction);
  g_variant_builder_add(&actions, "s", kDefaultActionLabel);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(self->configuration_.applicationId.c_str()));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(kCategory));
  if (content.imagePath) {
    // The image goes as a file URI; a path that cannot be made into one leaves the hint out.
    if (const GCharPtr uri(g_filename_to_uri(content.imagePath->c_str(), nullptr, nullptr)); uri) {
      g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(uri.get()));
    }
  }
  // The sound hint needs both the content's request and the sound option.
  if (content.sound && (options & presentation::sound) != 0) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kMessageSound));
  }
  GVariant* arguments =
      g_variant_new("(susssasa{sv}i)", self->configuration_.applicationName.c_str(), replaces,
                    self->configuration_.applicationId.c_str(), summary.c_str(), body.c_str(), &actions, &hints, -1);

  auto notifying = exchange(self->executor_.context(), self->connection_,
                            methodCall(owner.c_str(), kServicePathText.c_str(), kServiceNameText.c_str(), "Notify",
                                       arguments));
  const MessagePtr reply = co_await std::move(notifying);
  GVariant* assigned = bodyOf(reply.get(), "(u)");
  if (!assigned) throw serviceFailure(describeError(reply.get()));
  guint32 serverId = 0;
  g_variant_get(assigned, "(u)", &serverId);

  // The service that took it is gone, and the notification with it.
  if (self->formerOwners_.contains(owner)) co_return;
  if (withdrawn()) {
    // Cleared while the service was taking it: it goes as the ones already shown went.
    self->close(Entry{std::move(notification), serverId, owner, 0});
    co_return;
  }

  const std::string identifier = notification.request.identifier;
  // emplace would keep an existing entry, so the old one is erased first; the new sequence puts it
  // last.
  self->delivered_.erase(identifier);
  self->delivered_.emplace(identifier, Entry{std::move(notification), serverId, owner, self->nextSequence_++});
}

std::vector<Notification> GDBusNotificationCenter::deliveredNotifications() const {
  std::vector<const Entry*> entries;
  for (const auto& [identifier, entry] : delivered_) entries.push_back(&entry);
  // Sorted by sequence, so the order is the order of delivery rather than of identifiers.
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->sequence < b->sequence; });
  std::vector<Notification> notifications;
  for (const Entry* entry : entries) notifications.push_back(entry->notification);
  return notifications;
}

void GDBusNotificationCenter::close(const Entry& entry) {
  // Sent without auto-start and without waiting for a reply; a failure is not heard of.
  g_dbus_connection_call(connection_.get(), entry.owner.c_str(), kServicePathText.c_str(), kServiceNameText.c_str(),
                         "CloseNotification", g_variant_new("(u)", entry.serverId), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

void GDBusNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
  for (const std::string& identifier : identifiers) {
    const auto found = delivered_.find(identifier);
    if (found == delivered_.end()) continue;
    close(found->second);
    // The token is dropped with its entry, since the same server id could come back later.
    activationTokens_.erase({found->second.owner, found->second.serverId});
    delivered_.erase(found);
  }
}

void GDBusNotificationCenter::removeAllDeliveredNotifications() {
  // Posts still in flight see the bumped count and withdraw, or close what the service already
  // took.
  ++clearings_;
  for (const auto& [identifier, entry] : delivered_) close(entry);
  delivered_.clear();
  activationTokens_.clear();
}

const std::vector<std::vector<std::string>>& GDBusNotificationCenter::settingsCommands() {
  // Tried in this order by startSettingsProgram().
  static const std::vector<std::vector<std::string>> commands{
      {"gnome-control-center", "notifications"},
      {"systemsettings", "kcm_notifications"},
  };
  return commands;
}

Task<void> GDBusNotificationCenter::openNotificationSettings() { return openSettings(shared_from_this()); }

Task<void> GDBusNotificationCenter::openSettings(std::shared_ptr<GDBusNotificationCenter> self) {
  // With no record, or a grant, the settings open directly without a prompt.
  if (self->defaults_->string(kNotificationConsentKey) != kNotificationConsentRefused) {
    startSettingsProgram();
    co_return;
  }
  if (!self->prompt_) throw promptUnavailable();
  auto asking = self->prompt_->ask();
  const std::optional<bool> answer = co_await std::move(asking);
  // Only "Allow" changes the record: "Don't Allow" leaves it refused, and a prompt closed without
  // an answer leaves it as it is now.
  if (answer != true) co_return;
  self->defaults_->setString(kNotificationConsentKey, kNotificationConsentGranted);
  // Notifications stay off while the desktop's own switch for the application is off, and only the
  // desktop's settings can turn it on: the user asked for the notification settings, so they open.
  if (!self->desktopSwitch().enabled) startSettingsProgram();
}

void GDBusNotificationCenter::startSettingsProgram() {
  // The first command that starts ends the loop; each failure's error is freed and the next is
  // tried, and if none starts nothing happens.
  for (const auto& command : settingsCommands()) {
    std::vector<gchar*> argv;
    for (const auto& part : command) argv.push_back(const_cast<gchar*>(part.c_str()));
    argv.push_back(nullptr);
    GError* failure = nullptr;
    const bool started = g_spawn_async(
        nullptr, argv.data(), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
        nullptr, nullptr, &failure);
    const GErrorPtr error(failure);
    if (started) return;
  }
}

void GDBusNotificationCenter::setDelegate(std::weak_ptr<NotificationCenterDelegate> delegate) {
  delegate_ = std::move(delegate);
}

// Consulted by post() each time; until this is set the application counts as inactive.
void GDBusNotificationCenter::setApplicationActive(std::function<bool()> isActive) { isActive_ = std::move(isActive); }

}  // namespace halvo
