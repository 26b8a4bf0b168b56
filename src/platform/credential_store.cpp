/*
 * Reads, writes and deletes a password in the Secret Service through libsecret's blocking calls,
 * each bounded by a Deadline whose watcher thread cancels the shared GCancellable once the limit
 * passes. Each public function opens a Session on that deadline and searches for items with the
 * entry's service and account under the schema. It refuses locked matches, or a locked default
 * collection when nothing matched, so hidden entries fail instead of looking missing. GErrors pass
 * through failure(), which names an expired deadline as a time-out.
 */
#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

// Entries are matched by these two attributes under our own schema name.
const SecretSchema* schema() {
  // Static, so the returned pointer stays valid for every call; the attribute list ends with a
  // null name, as libsecret's schema format requires.
  static const SecretSchema s = {
      "com.kavra.editor.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, ObjectUnref>;

struct ListFree {
  // Frees the list and drops the reference each found item holds.
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Cancels the calls made with `cancellable()` once `limit` has passed.
class Deadline {
 public:
  // The watcher thread captures `this`, and cancellable_ and the synchronisation members already
  // exist when the body starts it. Waking with done_ still false after `limit` marks the deadline
  // expired and cancels every pending call made with it.
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [&] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  // Setting done_ under the lock and notifying ends the wait early, and the join comes before the
  // members are destroyed, so the watcher never touches a freed cancellable. An operation that
  // took 3 s of a 10 s limit leaves expired_ false.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watcher_.join();
  }
  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

// Turns a GError into our failure text, naming a time-out as such.
Error failure(Deadline& deadline, GError* raw, std::string_view what) {
  // Takes ownership of `raw`, which may be null ("unknown failure"). Expiry is checked first, so a
  // call cut off by the deadline is reported as a time-out rather than by the cancellation's
  // message.
  std::unique_ptr<GError, ErrorFree> e(raw);
  if (deadline.expired()) return Error{std::string(what) + ": the credential store did not answer in time"};
  return Error{std::string(what) + ": " + (e ? e->message : "unknown failure")};
}

std::unique_ptr<GHashTable, HashUnref> attributes(const CredentialEntry& entry) {
  // No free functions are given: keys are literals and values point into `entry`'s strings, so the
  // table must not outlive `entry`.
  std::unique_ptr<GHashTable, HashUnref> h(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(h.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(h.get(), const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
  return h;
}

// One connection to the Secret Service for the duration of a call.
struct Session {
  GPtr<SecretService> service;
  // Borrowed: a Session must not outlive the Deadline it was opened with.
  Deadline& deadline;

  static Result<Session> open(Deadline& deadline) {
    GError* error = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
    if (!s) return fail(failure(deadline, error, "cannot reach the Secret Service"));
    return Session{GPtr<SecretService>(s), deadline};
  }

  // The matching items, locked ones included.
  Result<std::unique_ptr<GList, ListFree>> find(const CredentialEntry& entry, SecretSearchFlags extra) {
    GError* error = nullptr;
    auto attrs = attributes(entry);
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | extra);
    GList* items = secret_service_search_sync(service.get(), schema(), attrs.get(), flags, deadline.cancellable(), &error);
    // Checked by error, not by result: no match yields a null list, which callers read as no
    // entry.
    if (error) return fail(failure(deadline, error, "search failed"));
    return std::unique_ptr<GList, ListFree>(items);
  }

  // The collection new entries go to; none when the service has no default collection.
  Result<GPtr<SecretCollection>> default_collection() {
    GError* error = nullptr;
    SecretCollection* c = secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
    if (error) return fail(failure(deadline, error, "cannot open the default collection"));
    return GPtr<SecretCollection>(c);
  }

  // A locked default collection would hide its entries, so it counts as a failure, not as
  // "no such entry".
  Result<void> require_unlocked_default() {
    GPtr<SecretCollection> c = TRY(default_collection());
    // A missing default collection passes, since nothing can be hidden in it.
    if (c && secret_collection_get_locked(c.get())) return fail("the default collection is locked");
    return {};
  }
};

// One locked item fails the whole operation; an empty list passes.
Result<void> refuse_locked(GList* items) {
  for (GList* l = items; l; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return fail("the entry is in a locked collection");
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_password(const CredentialEntry& entry, std::chrono::milliseconds limit) {
  Deadline deadline(limit);
  Session session = TRY(Session::open(deadline));
  auto items = TRY(session.find(entry, SECRET_SEARCH_LOAD_SECRETS));
  if (!items) {
    TRY(session.require_unlocked_default());
    return std::optional<std::string>();
  }
  TRY(refuse_locked(items.get()));
  // The secret was loaded by SECRET_SEARCH_LOAD_SECRETS; with several matches only the first is
  // read.
  SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data));
  if (!value) return fail("the entry's secret could not be loaded");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Built from pointer and length, so zero bytes inside the secret are kept.
  std::string password(bytes, length);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(password));
}

Result<void> write_password(const CredentialEntry& entry, std::string_view password, std::chrono::milliseconds limit) {
  Deadline deadline(limit);
  Session session = TRY(Session::open(deadline));
  auto existing = TRY(session.find(entry, SECRET_SEARCH_NONE));
  TRY(refuse_locked(existing.get()));
  GPtr<SecretCollection> collection = TRY(session.default_collection());
  if (!collection) return fail("the Secret Service has no default collection");
  if (secret_collection_get_locked(collection.get())) return fail("the default collection is locked");
  // For example "com.kavra.editor refresh_token".
  std::string label = entry.service + " " + entry.account;
  SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  auto attrs = attributes(entry);
  GError* error = nullptr;
  // SECRET_ITEM_CREATE_REPLACE replaces an item with the same attributes in that collection
  // instead of adding a second one.
  SecretItem* item = secret_item_create_sync(collection.get(), schema(), attrs.get(), label.c_str(), value,
                                             SECRET_ITEM_CREATE_REPLACE, deadline.cancellable(), &error);
  secret_value_unref(value);
  if (!item) return fail(failure(deadline, error, "cannot store the entry"));
  g_object_unref(item);
  return {};
}

Result<void> delete_password(const CredentialEntry& entry, std::chrono::milliseconds limit) {
  Deadline deadline(limit);
  Session session = TRY(Session::open(deadline));
  auto items = TRY(session.find(entry, SECRET_SEARCH_NONE));
  if (!items) return session.require_unlocked_default();
  TRY(refuse_locked(items.get()));
  // Every match is deleted; the first failure stops the loop, and earlier deletions stay done.
  for (GList* l = items.get(); l; l = l->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), deadline.cancellable(), &error))
      return fail(failure(deadline, error, "cannot delete the entry"));
  }
  return {};
}

}  // namespace platform
