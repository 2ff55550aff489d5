#include "app/state/keychain.hpp"

#include <libsecret/secret.h>

#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/version.hpp"
#include "base/unicode.hpp"

namespace quorvella_app::state {

std::atomic<bool> KEYCHAIN_REFUSED{false};

namespace outcome = quorvella_base::outcome;

namespace {

// Only through a service connection of our own: the password calls choose their backend from
// the environment, and one of those writes the secrets to a file.
const SecretSchema* schema() {
  static const SecretSchema generic = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &generic;
}

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Service = std::unique_ptr<SecretService, Unref>;

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashUnref>;

std::string take(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// libsecret's calls wait on the thread-default main context, where the service's signals (a
// prompt's among them) are handled too. A pool thread has none, so they went to the main loop while
// this thread let the service go: each call runs in a context of the thread's own, pushed before
// the service opens and popped after it is dropped.
class OwnContext {
 public:
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~OwnContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;

 private:
  GMainContext* context_;
};

quorvella_base::Outcome<Service, std::string> open_service() {
  GError* error = nullptr;
  // A connection of its own, never the process-wide one: a service that went away and came
  // back is found again, and no call shares state with another thread's.
  auto* service = static_cast<SecretService*>(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (service == nullptr) return take(error);
  return Service(service);
}

Attributes attributes(std::string_view account) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strdup(app_id));
  g_hash_table_insert(t, g_strdup("account"), g_strndup(account.data(), account.size()));
  return Attributes(t);
}

using Read = quorvella_base::Outcome<std::optional<std::string>, std::string>;

// Missing is none; a locked item is a refusal, not a missing one.
Read lookup(SecretService* service, std::string_view account) {
  GError* error = nullptr;
  const Attributes attrs = attributes(account);
  GList* found =
      secret_service_search_sync(service, schema(), attrs.get(), SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
  if (error != nullptr) return outcome::failure(take(error));
  std::optional<std::string> value;
  std::optional<std::string> refusal;
  if (found != nullptr) {
    auto* item = static_cast<SecretItem*>(found->data);
    SecretValue* secret = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    if (secret == nullptr) {
      refusal = "the keyring is locked";
    } else {
      gsize length = 0;
      const gchar* text = secret_value_get(secret, &length);
      value = std::string(text, length);
      secret_value_unref(secret);
    }
  }
  g_list_free_full(found, g_object_unref);
  if (refusal) return outcome::failure(std::move(*refusal));
  return outcome::success(std::move(value));
}

Read lookup(std::string_view account) {
  const OwnContext own;
  auto service = open_service();
  if (!service) return outcome::failure(service.error());
  return lookup(service.value().get(), account);
}

// White space in Unicode's sense: a key of no-break spaces (U+00A0, U+3000) is no key either.
bool counts(const std::string& value) { return !quorvella_base::unicode::trim(value).empty(); }

bool known(std::string_view provider) {
  for (std::string_view p : providers) {
    if (p == provider) return true;
  }
  return false;
}

std::optional<std::string> fal_of(Read read) {
  if (!read) {
    spdlog::warn("the keyring refused the fal key: {}", read.error());
    KEYCHAIN_REFUSED = true;
    return std::nullopt;
  }
  if (!read.value()) return std::nullopt;
  KEYCHAIN_REFUSED = false;
  if (!counts(*read.value())) return std::nullopt;
  return std::move(read).value();
}

// No Secret Service to ask counts as a refusing keyring.
AssistantKey assistant_unopened(std::string_view provider, const std::string& error) {
  spdlog::warn("couldn't open the assistant keyring entry for {}: {}", provider, error);
  return {std::nullopt, true};
}

AssistantKey assistant_of(std::string_view provider, Read read) {
  if (!read) {
    spdlog::warn("the keyring refused the assistant key for {}: {}", provider, read.error());
    return {std::nullopt, true};
  }
  if (!read.value() || !counts(*read.value())) return {};
  return {std::move(read).value(), false};
}

std::string assistant_account(std::string_view provider) { return fmt::format("assistant:{}", provider); }

}  // namespace

std::optional<std::string> fal_key() { return fal_of(lookup("fal")); }

AssistantKey assistant_key(std::string_view provider) {
  if (!known(provider)) return {};
  auto service = open_service();
  if (!service) return assistant_unopened(provider, service.error());
  return assistant_of(provider, lookup(service.value().get(), assistant_account(provider)));
}

StartKeys start_keys() {
  const OwnContext own;
  auto service = open_service();
  auto read = [&](std::string_view account) -> Read {
    if (!service) return outcome::failure(service.error());
    return lookup(service.value().get(), account);
  };
  StartKeys keys;
  keys.fal = fal_of(read("fal"));
  for (std::size_t i = 0; i < std::size(providers); ++i) {
    keys.assistants[i] = service ? assistant_of(providers[i], read(assistant_account(providers[i])))
                                 : assistant_unopened(providers[i], service.error());
  }
  return keys;
}

quorvella_base::Outcome<std::optional<std::string>, std::string> KeychainSecrets::get(std::string_view name) const {
  return lookup(name);
}

quorvella_base::Outcome<void, std::string> KeychainSecrets::set(std::string_view name, std::string_view value) const {
  const OwnContext own;
  auto service = open_service();
  if (!service) return service.error();
  GError* error = nullptr;
  const Attributes attrs = attributes(name);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  const std::string label = fmt::format("{} {}", app_id, name);
  const gboolean stored = secret_service_store_sync(service.value().get(), schema(), attrs.get(),
                                                    SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error);
  secret_value_unref(secret);
  if (!stored) return take(error);
  return outcome::success();
}

quorvella_base::Outcome<void, std::string> KeychainSecrets::remove(std::string_view name) const {
  const OwnContext own;
  auto service = open_service();
  if (!service) return service.error();
  GError* error = nullptr;
  const Attributes attrs = attributes(name);
  // False without an error when nothing matched: already gone.
  if (!secret_service_clear_sync(service.value().get(), schema(), attrs.get(), nullptr, &error) && error != nullptr) {
    return take(error);
  }
  return outcome::success();
}

}  // namespace quorvella_app::state
