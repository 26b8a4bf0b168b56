// The refresh token in a real credential store (gnome-keyring over the Secret Service), and
// the failures that must not pass for "no token": no bus, no Secret Service, a locked
// collection. Each group runs in its own bus set-up (see CMakeLists.txt), picked by filter.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <fstream>

#include "account/store.h"

using account::store::SecretStore;
namespace fs = std::filesystem;

namespace {

SecretStore keychain_store(std::string service = "com.kavra.editor.test") {
  return SecretStore{std::move(service), "/nonexistent/account-secret.json", false, std::chrono::milliseconds(5000)};
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST(Keychain, StoresReplacesAndDeletesTheToken) {
  SecretStore store = keychain_store();
  SecretStore other = keychain_store("com.kavra.editor.other");
  ASSERT_TRUE(store.delete_refresh_token()) << "no entry is success";
  auto none = store.refresh_token();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(store.save_refresh_token("first"));
  ASSERT_TRUE(other.save_refresh_token("other"));
  ASSERT_TRUE(store.save_refresh_token("r\xc3\xa9" "fresh token"));
  EXPECT_EQ(*store.refresh_token(), "r\xc3\xa9" "fresh token");
  EXPECT_EQ(*other.refresh_token(), "other");
  ASSERT_TRUE(store.save_refresh_token(""));
  EXPECT_EQ(*store.refresh_token(), "") << "an empty token is still a token";

  ASSERT_TRUE(store.delete_refresh_token());
  ASSERT_TRUE(store.delete_refresh_token());
  EXPECT_EQ(*store.refresh_token(), std::nullopt);
  EXPECT_EQ(*other.refresh_token(), "other");
}

// Needs the whole store to itself: it locks the default collection and cannot unlock it.
TEST(KeychainLocked, ALockedCollectionIsAFailureNotAMissingEntry) {
  SecretStore store = keychain_store();
  ASSERT_TRUE(store.save_refresh_token("kept"));
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_EQ(error, nullptr);
  ASSERT_TRUE(secret_collection_get_locked(collection));

  auto read = store.refresh_token();
  ASSERT_FALSE(read) << "a locked entry read as none";
  EXPECT_TRUE(starts_with(read.error().message, "keychain: ")) << read.error().message;
  auto other = keychain_store("com.kavra.editor.never-stored").refresh_token();
  ASSERT_FALSE(other) << "a locked collection may hide the entry";
  EXPECT_EQ(other.error().message, "keychain: the default collection is locked");
  auto saved = store.save_refresh_token("new");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(starts_with(saved.error().message, "keychain: ")) << saved.error().message;
  auto deleted = store.delete_refresh_token();
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(starts_with(deleted.error().message, "keychain: ")) << deleted.error().message;
  g_object_unref(collection);
  g_object_unref(service);
}

// Run without a usable bus, or on a bus where nothing provides the Secret Service.
TEST(KeychainUnavailable, EveryOperationFailsWithItsText) {
  SecretStore store = keychain_store();
  auto read = store.refresh_token();
  ASSERT_FALSE(read);
  EXPECT_TRUE(starts_with(read.error().message, "keychain: cannot reach the Secret Service: ")) << read.error().message;
  auto saved = store.save_refresh_token("t");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(starts_with(saved.error().message, "keychain: ")) << saved.error().message;
  auto deleted = store.delete_refresh_token();
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(starts_with(deleted.error().message, "keychain: ")) << deleted.error().message;
}

// Two starts in two processes on the same keyring and data folder ($KAVRA_TEST_DATA).
TEST(PersistFirstStart, MakesTheIdAndStoresTheToken) {
  fs::path folder = std::getenv("KAVRA_TEST_DATA");
  auto file = account::store::load_account_file(folder);
  ASSERT_EQ(file.installation_id.size(), 36u);
  file.email = "a@b.c";
  ASSERT_TRUE(file.save(folder));
  ASSERT_TRUE(keychain_store("com.kavra.editor").save_refresh_token("refresh-" + file.installation_id));
}

TEST(PersistNextStart, FindsWhatTheFirstStartKept) {
  fs::path folder = std::getenv("KAVRA_TEST_DATA");
  auto file = account::store::load_account_file(folder);
  ASSERT_EQ(file.installation_id.size(), 36u);
  EXPECT_EQ(file.email, "a@b.c");
  auto token = keychain_store("com.kavra.editor").refresh_token();
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, "refresh-" + file.installation_id);
}

// Run while a Secret Service owns its name but never answers: every call gives up on time.
TEST(KeychainStalled, CallsGiveUpAfterTheirLimit) {
  SecretStore store = keychain_store();
  store.credential_store_limit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto read = store.refresh_token();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "keychain: cannot reach the Secret Service: the credential store did not answer in time");
  auto saved = store.save_refresh_token("t");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(starts_with(saved.error().message, "keychain: ")) << saved.error().message;
  // Far below D-Bus's own 25 s call time-out: the limit is what ended the calls.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
