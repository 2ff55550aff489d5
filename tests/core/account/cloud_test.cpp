// The cloud settings: the built-in server, the privacy and terms addresses of the environment,
// and the keyring names of a sign-in.

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/account/cloud.hpp"

namespace {

using quorvella_core::account::BuiltIn;
using quorvella_core::account::CloudConfig;

// Sets (or, with none, unsets) a variable for the life of the guard.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

CloudConfig at(std::string base) { return CloudConfig::from_env("0.4.5", BuiltIn{std::move(base), "a", "c", {}}); }

TEST(CloudConfig, PrivacyAndTermsOnlyWhenTheyAreHttpsAddresses) {
  struct Case {
    const char* value;
    std::optional<std::string> terms;
  };
  const std::vector<Case> cases{
      {nullptr, std::nullopt},
      {"http://example.com/terms", std::nullopt},
      {"HTTPS://example.com/terms", std::nullopt},
      {"", std::nullopt},
      {"https://", "https://"},
      {" https://example.com", std::nullopt},
      {"https://example.com/terms ", "https://example.com/terms "},
      {"https://example.com/\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    Env terms("QUORVELLA_TERMS_URL", c.value);
    Env privacy("QUORVELLA_PRIVACY_URL", "https://example.com/privacy");
    const CloudConfig config = at("https://api.example.com");
    EXPECT_EQ(config.terms, c.terms) << (c.value ? c.value : "unset");
    EXPECT_EQ(config.privacy, "https://example.com/privacy");
  }
}

TEST(CloudConfig, TheBuiltInValuesAndTimings) {
  const CloudConfig config =
      CloudConfig::from_env("9.9.9", BuiltIn{"https://api.example.com/", "auth", "client", "/ca.pem"});
  EXPECT_EQ(config.base, "https://api.example.com");
  EXPECT_EQ(config.env, "staging");
  EXPECT_EQ(config.authorize, "auth");
  EXPECT_EQ(config.client_id, "client");
  EXPECT_EQ(config.app_version, "9.9.9");
  EXPECT_EQ(config.ca_file, std::filesystem::path("/ca.pem"));
  EXPECT_EQ(config.sign_in_wait, std::chrono::seconds(300));
  EXPECT_EQ(config.tick, std::chrono::seconds(10));
  // The program's own: production's unless the build said otherwise, never a trailing "/".
  const CloudConfig program = CloudConfig::from_env("0.4.5");
  EXPECT_FALSE(program.base.ends_with("/"));
  EXPECT_TRUE(program.base.starts_with("https://")) << program.base;
}

TEST(CloudConfig, HostAndKeyringNames) {
  struct Case {
    const char* base;
    const char* kept;
    const char* host;
  };
  const std::vector<Case> cases{
      {"https://api.example.com/", "https://api.example.com", "api.example.com"},
      {"https://api.example.com//", "https://api.example.com", "api.example.com"},
      {"https://api.example.com:8443", "https://api.example.com:8443", "api.example.com:8443"},
      {"https://api.example.com:443", "https://api.example.com:443", "api.example.com"},
      {"https://127.0.0.1:47443", "https://127.0.0.1:47443", "127.0.0.1:47443"},
      {"https://API.Example.com", "https://API.Example.com", "API.Example.com"},
      {"not a url", "not a url", "unknown"},
      {"https://", "https:", "unknown"},
      {"///", "", "unknown"},
  };
  for (const Case& c : cases) {
    const CloudConfig config = at(c.base);
    EXPECT_EQ(config.base, c.kept) << c.base;
    EXPECT_EQ(config.host(), c.host) << c.base;
  }
  const CloudConfig config = at("https://api.example.com:8443");
  EXPECT_EQ(config.session_key("Ada@Example.COM"), "session:staging:api.example.com:8443:ada@example.com");
  EXPECT_EQ(config.revoke_key("ÅSA@example.com"), "revoke:staging:api.example.com:8443:åsa@example.com");
  EXPECT_EQ(config.session_key("ada@example.com"), config.session_key("ADA@EXAMPLE.COM"));
}

TEST(CloudConfig, OlderNamesOnlyForTheProductionServer) {
  const CloudConfig production = at(std::string(quorvella_core::account::production_base()));
  auto older = production.legacy_keys("Ada@Example.com");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->first, "session:staging:ada@example.com");
  EXPECT_EQ(older->second, "revoke:staging:ada@example.com");
  EXPECT_FALSE(at("https://127.0.0.1:47443").legacy_keys("ada@example.com"));
  CloudConfig elsewhere = production;
  elsewhere.env = "production";
  EXPECT_FALSE(elsewhere.legacy_keys("ada@example.com"));
}

}  // namespace
