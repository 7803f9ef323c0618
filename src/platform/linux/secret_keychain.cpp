#include "platform/linux/secret_keychain.h"

#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "platform/linux/glib_ptr.h"

namespace halvo {

namespace {

// The bus daemon answers name queries at once; anything slower means the bus itself is stuck.
constexpr gint busCallTimeoutMs = 500;
// Calls to a running Secret Service take milliseconds. The bound keeps a stuck keyring daemon
// from holding the main loop for the 25 s default of D-Bus calls.
constexpr gint serviceCallTimeoutMs = 2000;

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

void initNonPromptingServiceClass(gpointer klass, gpointer) {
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
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), serviceCallTimeoutMs);
}

// The unique bus name of the running Secret Service, or none. Asking the bus daemon first, with
// no auto-start, keeps a session without a running keyring from starting one (which could only
// come up locked) and from waiting on D-Bus activation.
StringPtr secretServiceOwner() {
  ErrorPtr error;
  const ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, ErrorOut(error)));
  if (!bus) {
    return nullptr;
  }
  const VariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", secretServiceName), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, busCallTimeoutMs, nullptr, ErrorOut(error)));
  if (!reply) {
    return nullptr;
  }
  gchar* owner = nullptr;
  g_variant_get(reply.get(), "(s)", &owner);
  return StringPtr(owner);
}

}  // namespace

struct SecretKeychain::State {
  std::mutex mutex;
  // The connection to the Secret Service and its encryption session, kept while the same
  // service process answers; it is opened again after any failure.
  ObjectPtr<SecretService> service;

  // The default collection when it can be used without a prompt: it exists and is unlocked.
  // Creating a missing default collection or unlocking a locked one needs the user, so both
  // are failures here.
  ObjectPtr<SecretCollection> defaultCollection() {
    const StringPtr owner = secretServiceOwner();
    if (!owner) {
      service.reset();
      return nullptr;
    }
    if (service) {
      const StringPtr current(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service.get())));
      if (!current || g_strcmp0(current.get(), owner.get()) != 0) {
        service.reset();
      }
    }
    ErrorPtr error;
    if (!service) {
      service.reset(secret_service_open_sync(nonPromptingServiceType(), nullptr,
                                             SECRET_SERVICE_OPEN_SESSION, nullptr,
                                             ErrorOut(error)));
      if (!service) {
        return nullptr;
      }
      boundCalls(service.get());
    }
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
        ErrorOut(error)));
    if (!collection || secret_collection_get_locked(collection.get())) {
      service.reset();
      return nullptr;
    }
    boundCalls(collection.get());
    return collection;
  }

  // The matching items of the default collection, in `items`; false when the search failed.
  bool search(SecretCollection* collection, const KeychainQuery& query, SecretSearchFlags flags,
              ItemListPtr& items) {
    const HashTablePtr attributes = attributesOf(query);
    ErrorPtr error;
    // Without SECRET_SEARCH_UNLOCK: a locked item is reported, never unlocked.
    items.reset(secret_collection_search_sync(collection, schemaOf(query), attributes.get(),
                                              flags, nullptr, ErrorOut(error)));
    if (error) {
      service.reset();
      return false;
    }
    for (GList* item = items.get(); item != nullptr; item = item->next) {
      boundCalls(item->data);
    }
    return true;
  }

  KeychainStatus failed() {
    service.reset();
    return KeychainStatus::failure;
  }
};

SecretKeychain::SecretKeychain() : state_(std::make_unique<State>()) {}

SecretKeychain::~SecretKeychain() = default;

KeychainRead SecretKeychain::copyMatching(const KeychainQuery& query) {
  if (!isValidQuery(query)) {
    return {KeychainStatus::failure, {}};
  }
  const std::lock_guard lock(state_->mutex);
  const auto collection = state_->defaultCollection();
  ItemListPtr items;
  if (!collection ||
      !state_->search(collection.get(), query, SECRET_SEARCH_LOAD_SECRETS, items)) {
    return {KeychainStatus::failure, {}};
  }
  if (!items) {
    return {KeychainStatus::itemNotFound, {}};
  }
  auto* item = static_cast<SecretItem*>(items->data);
  // A locked item has no secret loaded; it exists, so this is a failure and not a missing item.
  const ValuePtr value(secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item));
  if (!value) {
    return {state_->failed(), {}};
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
  const auto collection = state_->defaultCollection();
  ItemListPtr items;
  if (!collection || !state_->search(collection.get(), query, SECRET_SEARCH_ALL, items)) {
    return KeychainStatus::failure;
  }
  if (!items) {
    return KeychainStatus::itemNotFound;
  }
  const ValuePtr value = secretOf(data);
  // Every matching item gets the new data, so no stale copy is left to be read later.
  for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
    ErrorPtr error;
    if (!secret_item_set_secret_sync(static_cast<SecretItem*>(entry->data), value.get(), nullptr,
                                     ErrorOut(error))) {
      return state_->failed();
    }
  }
  return KeychainStatus::success;
}

KeychainStatus SecretKeychain::add(const KeychainQuery& query, std::string_view data) {
  if (!isValidQuery(query)) {
    return KeychainStatus::failure;
  }
  const std::lock_guard lock(state_->mutex);
  const auto collection = state_->defaultCollection();
  ItemListPtr existing;
  if (!collection || !state_->search(collection.get(), query, SECRET_SEARCH_NONE, existing)) {
    return KeychainStatus::failure;
  }
  if (existing) {
    return KeychainStatus::failure;
  }
  const HashTablePtr attributes = attributesOf(query);
  // The label is what keyring managers show; it names the item and never holds its data.
  const std::string label = "Halvo " + query.service + " " + query.account;
  const ValuePtr value = secretOf(data);
  ErrorPtr error;
  const ObjectPtr<SecretItem> item(secret_item_create_sync(
      collection.get(), schemaOf(query), attributes.get(), label.c_str(), value.get(),
      SECRET_ITEM_CREATE_NONE, nullptr, ErrorOut(error)));
  if (!item) {
    return state_->failed();
  }
  return KeychainStatus::success;
}

KeychainStatus SecretKeychain::remove(const KeychainQuery& query) {
  if (!isValidQuery(query)) {
    return KeychainStatus::failure;
  }
  const std::lock_guard lock(state_->mutex);
  const auto collection = state_->defaultCollection();
  ItemListPtr items;
  if (!collection || !state_->search(collection.get(), query, SECRET_SEARCH_ALL, items)) {
    return KeychainStatus::failure;
  }
  if (!items) {
    return KeychainStatus::itemNotFound;
  }
  for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
    ErrorPtr error;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(entry->data), nullptr,
                                 ErrorOut(error))) {
      return state_->failed();
    }
  }
  return KeychainStatus::success;
}

}  // namespace halvo
