#include "platform/linux/secret_keychain.h"

// The object-path calls of libsecret read and delete items with one D-Bus call each, without
// building a proxy (and its property cache and signal matches) for every collection and item.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/glib_ptr.h"

namespace halvo {

namespace {

// The bus daemon answers name queries at once; anything slower means the bus itself is stuck.
constexpr gint busCallTimeoutMs = 500;

constexpr const char* secretServiceName = "org.freedesktop.secrets";
constexpr const char* secretContentType = "application/octet-stream";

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

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Collects a GError into an owning pointer: `call(..., ErrorOut(error))`.
class ErrorOut {
 public:
  explicit ErrorOut(ErrorPtr& target) : target_(target) {}
  ErrorOut(const ErrorOut&) = delete;
  ErrorOut& operator=(const ErrorOut&) = delete;
  ~ErrorOut() { target_.reset(raw_); }
  operator GError**() { return &raw_; }

 private:
  ErrorPtr& target_;
  GError* raw_ = nullptr;
};

// Both schemas match on their name as well as their attributes (SECRET_SCHEMA_DONT_MATCH_NAME is
// not set), so items of the two kinds never answer each other's lookups.
const SecretSchema sharedSchema = {
    sharedItemSchemaName.data(),
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

const SecretSchema nativeSchema = {
    nativeItemSchemaName.data(),
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

const SecretSchema* schemaOf(const KeychainQuery& query) {
  return query.schema == KeychainSchema::shared ? &sharedSchema : &nativeSchema;
}

// D-Bus strings must be valid UTF-8, and a NUL would cut an attribute short so that two
// different queries matched the same item; such a query can name no item.
bool isAttributeText(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool isValidQuery(const KeychainQuery& query) {
  return isAttributeText(query.service) && isAttributeText(query.account) &&
         (query.schema != KeychainSchema::shared || isAttributeText(query.accessGroup));
}

// The attributes of the query's schema. The table borrows the query's strings.
HashTablePtr attributesOf(const KeychainQuery& query) {
  HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  const auto insert = [&](const char* name, const std::string& value) {
    g_hash_table_insert(table.get(), const_cast<char*>(name), const_cast<char*>(value.c_str()));
  };
  insert("service", query.service);
  insert("account", query.account);
  if (query.schema == KeychainSchema::shared) {
    insert("access-group", query.accessGroup);
  }
  return table;
}

// The attributes of a search as the Secret Service takes them, with the schema's name as libsecret
// stores it on every item it creates ("xdg:schema").
GVariant* searchAttributesOf(const KeychainQuery& query) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "service", query.service.c_str());
  g_variant_builder_add(&builder, "{ss}", "account", query.account.c_str());
  if (query.schema == KeychainSchema::shared) {
    g_variant_builder_add(&builder, "{ss}", "access-group", query.accessGroup.c_str());
  }
  g_variant_builder_add(&builder, "{ss}", "xdg:schema", schemaOf(query)->name);
  return g_variant_builder_end(&builder);
}

ValuePtr secretOf(std::string_view data) {
  // secret_value_new copies the bytes (into non-pageable memory where it can), length given, so
  // NUL bytes and text that is not UTF-8 are kept as they are.
  return ValuePtr(secret_value_new(data.empty() ? "" : data.data(),
                                   static_cast<gssize>(data.size()), secretContentType));
}

// Every prompt the Secret Service asks for (an unlock, a new default collection) is refused
// here, so no code path of libsecret can put a dialog in front of the user or wait for one.
GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                      "The keyring asked for a prompt, which this program never shows");
  return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*,
                       GCancellable* cancellable, GAsyncReadyCallback callback,
                       gpointer userData) {
  GTask* task = g_task_new(self, cancellable, callback, userData);
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                          "The keyring asked for a prompt, which this program never shows");
  g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// libsecret's own service class, whose constructor runs first.
GObjectClass* secretServiceClass = nullptr;

// libsecret puts the well-known name on every service it constructs, whatever name it was given
// (secret_service_open does not even pass one on); the name given is put back. The service is
// built on the unique name of the process whose ownership of the well-known name was checked, so
// that every call made through it (the collection and item proxies and the object-path calls take
// its name) goes to that process alone: the bus never starts a process for a unique name, which
// keeps a keyring that exited in the meantime from being started again (it would come up locked),
// and a process that took the name since is not asked either.
GObject* constructOnGivenName(GType type, guint count, GObjectConstructParam* properties) {
  GObject* object = secretServiceClass->constructor(type, count, properties);
  for (guint i = 0; i < count; ++i) {
    if (std::string_view(g_param_spec_get_name(properties[i].pspec)) == "g-name" &&
        g_value_get_string(properties[i].value) != nullptr) {
      g_object_set_property(object, "g-name", properties[i].value);
    }
  }
  return object;
}

void initNonPromptingServiceClass(gpointer klass, gpointer) {
  secretServiceClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->constructor = constructOnGivenName;
  auto* serviceClass = static_cast<SecretServiceClass*>(klass);
  serviceClass->prompt_sync = refusePromptSync;
  serviceClass->prompt_async = refusePromptAsync;
  serviceClass->prompt_finish = refusePromptFinish;
}

GType nonPromptingServiceType() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "HalvoNonPromptingSecretService", sizeof(SecretServiceClass),
      initNonPromptingServiceClass, sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

void boundCalls(gpointer proxy) {
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy),
                                   static_cast<gint>(SecretKeychain::kCallBound.count()));
}

// How long a cancelled call may take to report its cancellation before it is left behind.
constexpr gint64 kCancelGraceMicroseconds = 250'000;

struct SourceRelease {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceRelease>;

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

// One asynchronous call's result; shared with its callback, which may come after we stopped
// waiting for it.
struct Pending {
  GObjectPtr<GAsyncResult> result;
  bool done = false;
};

void keepResult(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::shared_ptr<Pending>> pending(static_cast<std::shared_ptr<Pending>*>(data));
  (*pending)->result = GObjectPtr<GAsyncResult>::ref(result);
  (*pending)->done = true;
}

// The time one keychain call has, from its start to its end, on the monotonic clock.
class Deadline {
 public:
  Deadline() : end_(g_get_monotonic_time() + SecretKeychain::kCallBound.count() * 1000) {}
  gint64 end() const { return end_; }
  bool passed() const { return g_get_monotonic_time() >= end_; }
  // Set once a call ran out of time: the service did not answer in time.
  bool expired = false;

 private:
  gint64 end_;
};

gboolean cancelAtDeadline(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean stopWaiting(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

GSource* timerAt(gint64 when, GSourceFunc callback, gpointer data, GMainContext* context) {
  const gint64 now = g_get_monotonic_time();
  const auto milliseconds = static_cast<guint>(std::max<gint64>(0, (when - now + 999) / 1000));
  GSource* source = g_timeout_source_new(milliseconds);
  g_source_set_callback(source, callback, data, nullptr);
  g_source_attach(source, context);
  return source;
}

// Runs one asynchronous libsecret or GDBus call on `context`, the keyring's own main context,
// until it completes or `deadline` passes. `start(cancellable, callback, data)` begins the call.
// At the deadline the call is cancelled; a call that does not even report its cancellation soon
// after is left behind (its late callback finds only its own result holder). The caller's loop
// is never iterated here, so nothing else of the program runs during a keychain call.
template <class Start>
GObjectPtr<GAsyncResult> runBounded(GMainContext* context, Deadline& deadline, Start start) {
  if (deadline.passed()) {
    deadline.expired = true;
    return {};
  }
  auto pending = std::make_shared<Pending>();
  const auto cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  const ThreadDefaultContext scope(context);
  start(cancellable.get(), &keepResult, new std::shared_ptr<Pending>(pending));
  bool givenUp = false;
  const SourcePtr cancelTimer(timerAt(deadline.end(), &cancelAtDeadline, cancellable.get(), context));
  const SourcePtr giveUpTimer(timerAt(deadline.end() + kCancelGraceMicroseconds, &stopWaiting, &givenUp, context));
  while (!pending->done && !givenUp) {
    g_main_context_iteration(context, TRUE);
  }
  if (g_cancellable_is_cancelled(cancellable.get())) {
    deadline.expired = true;
  }
  return std::move(pending->result);
}

// The unique bus name of the running Secret Service, or none. Asking the bus daemon, with no
// auto-start, keeps a session without a running keyring from starting one (which could only come
// up locked) and from waiting on D-Bus activation.
StringPtr secretServiceOwner(GMainContext* context, Deadline& deadline) {
  const auto connected = runBounded(context, deadline, [](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    g_bus_get(G_BUS_TYPE_SESSION, cancellable, done, data);
  });
  if (!connected) {
    return nullptr;
  }
  ErrorPtr error;
  const ObjectPtr<GDBusConnection> bus(g_bus_get_finish(connected.get(), ErrorOut(error)));
  if (!bus) {
    return nullptr;
  }
  const auto answered = runBounded(context, deadline, [&bus](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    g_dbus_connection_call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", secretServiceName), G_VARIANT_TYPE("(s)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, busCallTimeoutMs, cancellable, done, data);
  });
  if (!answered) {
    return nullptr;
  }
  const VariantPtr reply(g_dbus_connection_call_finish(bus.get(), answered.get(), ErrorOut(error)));
  if (!reply) {
    return nullptr;
  }
  gchar* owner = nullptr;
  g_variant_get(reply.get(), "(s)", &owner);
  return StringPtr(owner);
}

}  // namespace

struct SecretKeychain::State {
  explicit State(const Clock& clock) : clock(clock), context(g_main_context_new()) {}

  std::mutex mutex;
  const Clock& clock;
  // Every call of the keyring runs on this context of its own, iterated only during the call.
  ContextPtr context;
  // The connection to the Secret Service and its encryption session, kept while the same
  // service process answers; opened again when another process owns the name, or after the
  // service failed to answer in time.
  ObjectPtr<SecretService> service;
  std::string serviceOwner;
  // The Secret Service process that last failed to answer in time, and when.
  std::string unansweredOwner;
  Duration unansweredAt{};

  // After a call ran out of time its connection is of no further use, and its owner is left
  // alone for a while.
  void noteExpired(const Deadline& deadline) {
    if (!deadline.expired || serviceOwner.empty()) {
      return;
    }
    unansweredOwner = serviceOwner;
    unansweredAt = clock.uptime();
    service.reset();
  }

  // The Secret Service connection with its encryption session, opened when none is kept for the
  // process that owns the name now; false when there is no usable service.
  bool connect(Deadline& deadline) {
    const StringPtr owner = secretServiceOwner(context.get(), deadline);
    if (!owner) {
      service.reset();
      serviceOwner.clear();
      return false;
    }
    if (owner.get() != serviceOwner) {
      service.reset();
      serviceOwner = owner.get();
    }
    if (serviceOwner == unansweredOwner && clock.uptime() - unansweredAt < kUnansweredRetryAfter) {
      return false;
    }
    if (!service) {
      ErrorPtr error;
      // What secret_service_open does, on the owner's unique name (see constructOnGivenName).
      const auto opened = runBounded(context.get(), deadline, [this](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        g_async_initable_new_async(nonPromptingServiceType(), G_PRIORITY_DEFAULT, cancellable, done, data,
                                   "g-bus-type", G_BUS_TYPE_SESSION, "g-name", serviceOwner.c_str(), "g-object-path",
                                   "/org/freedesktop/secrets", "g-interface-name", "org.freedesktop.Secret.Service",
                                   "flags", SECRET_SERVICE_OPEN_SESSION, nullptr);
      });
      if (opened) {
        service.reset(secret_service_open_finish(opened.get(), ErrorOut(error)));
      }
      if (!service) {
        noteExpired(deadline);
        return false;
      }
      boundCalls(service.get());
    }
    return true;
  }

  // One method call to the Secret Service on its own connection; none when it failed.
  VariantPtr call(Deadline& deadline, const char* path, const char* interface, const char* method,
                  GVariant* parameters, const GVariantType* replyType) {
    GDBusProxy* proxy = G_DBUS_PROXY(service.get());
    GDBusConnection* connection = g_dbus_proxy_get_connection(proxy);
    // The unique name the service was opened on (see constructOnGivenName).
    const char* name = g_dbus_proxy_get_name(proxy);
    g_variant_ref_sink(parameters);
    const VariantPtr ownedParameters(parameters);
    const auto answered = runBounded(context.get(), deadline, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      g_dbus_connection_call(connection, name, path, interface, method, parameters, replyType, G_DBUS_CALL_FLAGS_NONE,
                             static_cast<gint>(kCallBound.count()), cancellable, done, data);
    });
    ErrorPtr error;
    VariantPtr reply(answered ? g_dbus_connection_call_finish(connection, answered.get(), ErrorOut(error)) : nullptr);
    if (!reply) {
      noteExpired(deadline);
    }
    return reply;
  }

  // The object path of the default collection when it can be used without a prompt: it exists
  // and is unlocked. Reads and deletions need nothing more of it than its path.
  std::optional<std::string> defaultCollectionPath(Deadline& deadline) {
    if (!connect(deadline)) {
      return std::nullopt;
    }
    const auto read = runBounded(context.get(), deadline, [this](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_service_read_alias_dbus_path(service.get(), SECRET_COLLECTION_DEFAULT, cancellable, done, data);
    });
    ErrorPtr error;
    // No alias at all ("/") reads as none.
    const StringPtr path(read ? secret_service_read_alias_dbus_path_finish(service.get(), read.get(), ErrorOut(error))
                              : nullptr);
    if (!path) {
      noteExpired(deadline);
      return std::nullopt;
    }
    const VariantPtr locked =
        call(deadline, path.get(), "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"));
    if (!locked) {
      return std::nullopt;
    }
    const VariantPtr value(g_variant_get_child_value(locked.get(), 0));
    const VariantPtr flag(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(flag.get(), G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(flag.get())) {
      return std::nullopt;
    }
    return std::string(path.get());
  }

  // The object paths of the items of the default collection that match `query`, when it can be
  // used without a prompt; none when it cannot or the search failed.
  std::optional<std::vector<std::string>> matchingPaths(const KeychainQuery& query, Deadline& deadline) {
    const std::optional<std::string> collectionPath = defaultCollectionPath(deadline);
    if (!collectionPath) {
      return std::nullopt;
    }
    const VariantPtr reply = call(deadline, collectionPath->c_str(), "org.freedesktop.Secret.Collection", "SearchItems",
                                  g_variant_new("(@a{ss})", searchAttributesOf(query)), G_VARIANT_TYPE("(ao)"));
    if (!reply) {
      return std::nullopt;
    }
    std::vector<std::string> paths;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(ao)", &iter);
    const gchar* path = nullptr;
    while (g_variant_iter_loop(iter, "&o", &path)) {
      paths.emplace_back(path);
    }
    g_variant_iter_free(iter);
    return paths;
  }

  // The default collection when it can be used without a prompt: it exists and is unlocked.
  // Creating a missing default collection or unlocking a locked one needs the user, so both
  // are failures here.
  ObjectPtr<SecretCollection> defaultCollection(Deadline& deadline) {
    if (!connect(deadline)) {
      return nullptr;
    }
    ErrorPtr error;
    const auto found = runBounded(context.get(), deadline, [this](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_collection_for_alias(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, done, data);
    });
    ObjectPtr<SecretCollection> collection(found ? secret_collection_for_alias_finish(found.get(), ErrorOut(error))
                                                 : nullptr);
    if (!collection || secret_collection_get_locked(collection.get())) {
      noteExpired(deadline);
      return nullptr;
    }
    boundCalls(collection.get());
    return collection;
  }

  // The matching items of the default collection, in `items`; false when the search failed.
  bool search(SecretCollection* collection, const KeychainQuery& query, SecretSearchFlags flags,
              Deadline& deadline, ItemListPtr& items) {
    const HashTablePtr attributes = attributesOf(query);
    // Without SECRET_SEARCH_UNLOCK: a locked item is reported, never unlocked.
    const auto searched = runBounded(
        context.get(), deadline, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
          secret_collection_search(collection, schemaOf(query), attributes.get(), flags, cancellable, done, data);
        });
    ErrorPtr error;
    if (searched) {
      items.reset(secret_collection_search_finish(collection, searched.get(), ErrorOut(error)));
    }
    if (!searched || error) {
      noteExpired(deadline);
      return false;
    }
    for (GList* item = items.get(); item != nullptr; item = item->next) {
      boundCalls(item->data);
    }
    return true;
  }

  // Runs `start` on each item in turn, as one asynchronous call whose result `finish` takes;
  // false at the first that fails.
  template <class Start, class Finish>
  bool eachItem(GList* items, Deadline& deadline, Start start, Finish finish) {
    for (GList* entry = items; entry != nullptr; entry = entry->next) {
      auto* item = static_cast<SecretItem*>(entry->data);
      const auto result = runBounded(context.get(), deadline, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        start(item, cancellable, done, data);
      });
      ErrorPtr error;
      if (!result || !finish(item, result.get(), ErrorOut(error))) {
        noteExpired(deadline);
        return false;
      }
    }
    return true;
  }
};

namespace {

const SystemClock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace

SecretKeychain::SecretKeychain() : SecretKeychain(systemClock()) {}

SecretKeychain::SecretKeychain(const Clock& clock) : state_(std::make_unique<State>(clock)) {}

SecretKeychain::~SecretKeychain() = default;

KeychainRead SecretKeychain::copyMatching(const KeychainQuery& query) {
  if (!isValidQuery(query)) {
    return {KeychainStatus::failure, {}};
  }
  const std::lock_guard lock(state_->mutex);
  Deadline deadline;
  const auto paths = state_->matchingPaths(query, deadline);
  if (!paths) {
    return {KeychainStatus::failure, {}};
  }
  if (paths->empty()) {
    return {KeychainStatus::itemNotFound, {}};
  }
  const auto read = runBounded(
      state_->context.get(), deadline, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_get_secret_for_dbus_path(state_->service.get(), paths->front().c_str(), cancellable, done, data);
      });
  ErrorPtr error;
  // A found item whose secret does not come back (a locked item, one deleted meanwhile) exists, so
  // this is a failure and not a missing item.
  const ValuePtr value(read ? secret_service_get_secret_for_dbus_path_finish(state_->service.get(), read.get(),
                                                                             ErrorOut(error))
                            : nullptr);
  if (!value) {
    state_->noteExpired(deadline);
    return {KeychainStatus::failure, {}};
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return {KeychainStatus::success, std::string(bytes, length)};
}

KeychainStatus SecretKeychain::update(const KeychainQuery& query, std::string_view data) {
  if (!isValidQuery(query)) {
    return KeychainStatus::failure;
  }
  const std::lock_guard lock(state_->mutex);
  Deadline deadline;
  const auto collection = state_->defaultCollection(deadline);
  ItemListPtr items;
  if (!collection || !state_->search(collection.get(), query, SECRET_SEARCH_ALL, deadline, items)) {
    return KeychainStatus::failure;
  }
  if (!items) {
    return KeychainStatus::itemNotFound;
  }
  const ValuePtr value = secretOf(data);
  // Every matching item gets the new data, so no stale copy is left to be read later.
  const bool updated = state_->eachItem(
      items.get(), deadline,
      [&value](SecretItem* item, GCancellable* cancellable, GAsyncReadyCallback done, gpointer callbackData) {
        secret_item_set_secret(item, value.get(), cancellable, done, callbackData);
      },
      [](SecretItem* item, GAsyncResult* result, GError** error) {
        return secret_item_set_secret_finish(item, result, error);
      });
  return updated ? KeychainStatus::success : KeychainStatus::failure;
}

KeychainStatus SecretKeychain::add(const KeychainQuery& query, std::string_view data) {
  if (!isValidQuery(query)) {
    return KeychainStatus::failure;
  }
  const std::lock_guard lock(state_->mutex);
  Deadline deadline;
  const auto collection = state_->defaultCollection(deadline);
  ItemListPtr existing;
  if (!collection ||
      !state_->search(collection.get(), query, SECRET_SEARCH_NONE, deadline, existing)) {
    return KeychainStatus::failure;
  }
  if (existing) {
    return KeychainStatus::failure;
  }
  const HashTablePtr attributes = attributesOf(query);
  // The label is what keyring managers show; it names the item and never holds its data.
  const std::string label = "Halvo " + query.service + " " + query.account;
  const ValuePtr value = secretOf(data);
  const auto created = runBounded(
      state_->context.get(), deadline, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer callbackData) {
        secret_item_create(collection.get(), schemaOf(query), attributes.get(), label.c_str(), value.get(),
                           SECRET_ITEM_CREATE_NONE, cancellable, done, callbackData);
      });
  ErrorPtr error;
  const ObjectPtr<SecretItem> item(created ? secret_item_create_finish(created.get(), ErrorOut(error)) : nullptr);
  if (!item) {
    state_->noteExpired(deadline);
    return KeychainStatus::failure;
  }
  return KeychainStatus::success;
}

KeychainStatus SecretKeychain::remove(const KeychainQuery& query) {
  if (!isValidQuery(query)) {
    return KeychainStatus::failure;
  }
  const std::lock_guard lock(state_->mutex);
  Deadline deadline;
  const auto paths = state_->matchingPaths(query, deadline);
  if (!paths) {
    return KeychainStatus::failure;
  }
  if (paths->empty()) {
    return KeychainStatus::itemNotFound;
  }
  for (const std::string& path : *paths) {
    const auto deleted = runBounded(
        state_->context.get(), deadline, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
          secret_service_delete_item_dbus_path(state_->service.get(), path.c_str(), cancellable, done, data);
        });
    ErrorPtr error;
    if (!deleted ||
        !secret_service_delete_item_dbus_path_finish(state_->service.get(), deleted.get(), ErrorOut(error))) {
      state_->noteExpired(deadline);
      return KeychainStatus::failure;
    }
  }
  return KeychainStatus::success;
}

}  // namespace halvo
