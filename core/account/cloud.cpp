/*
 * Assembles the cloud settings from the built-in values and two environment variables, and derives
 * from them the names a sign-in's secrets are kept under. Those names contain `env`, the host read
 * back from `base`, and the lower-cased address, so changing how any of the three is formed makes
 * entries saved earlier impossible to find. Unusable input falls back quietly: a bad privacy or
 * terms address is left out, and a `base` that can't be parsed gives the host "unknown".
 */
#include "core/account/cloud.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/unicode.hpp"
#include "core/account/built_in.hpp"

namespace quorvella_core::account {

namespace {

// Request paths bring their own leading slash, as in "/v1/version", so one kept here would be
// doubled.
std::string without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::optional<std::string> https_address(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  if (!quorvella_base::unicode::is_utf8(text) || !text.starts_with("https://")) return std::nullopt;
  return std::string(text);
}

std::string lower(std::string_view email) { return quorvella_base::unicode::to_lower(email); }

}  // namespace

BuiltIn built_in() {
  BuiltIn b{configured::api_base, configured::authorize, configured::client_id, std::nullopt};
  // Without this test an empty setting would become a present but empty path, and `ca_file` would
  // no longer mean "none".
  if (*configured::api_ca != '\0') b.ca_file = std::filesystem::path(configured::api_ca);
  return b;
}

std::string_view production_base() { return configured::production_base; }

CloudConfig CloudConfig::from_env(std::string_view app_version, const BuiltIn& built) {
  CloudConfig c;
  c.base = without_trailing_slashes(built.base);
  c.env = "staging";
  c.authorize = built.authorize;
  c.client_id = built.client_id;
  c.app_version = std::string(app_version);
  c.privacy = https_address("QUORVELLA_PRIVACY_URL");
  c.terms = https_address("QUORVELLA_TERMS_URL");
  c.ca_file = built.ca_file;
  return c;
}

std::string CloudConfig::host() const {
  auto url = boost::urls::parse_absolute_uri(base);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return "unknown";
  std::string name = url->host();
  if (!url->has_port() || url->port().empty()) return name;
  // Dropping the scheme's own port gives one server one name: https with ":443" and https without
  // a port yield the same keys, while ":8443" stays in them.
  const std::uint16_t scheme_port = url->scheme_id() == boost::urls::scheme::https  ? 443
                                    : url->scheme_id() == boost::urls::scheme::http ? 80
                                                                                    : 0;
  if (url->port_number() == scheme_port) return name;
  // Decimal, without the leading zeros the address may carry; a port past 65535 as written.
  if (url->port_number() == 0) return fmt::format("{}:{}", name, std::string_view(url->port().data(), url->port().size()));
  return fmt::format("{}:{}", name, url->port_number());
}

std::string CloudConfig::session_key(std::string_view email) const {
  return fmt::format("session:{}:{}:{}", env, host(), lower(email));
}

std::string CloudConfig::revoke_key(std::string_view email) const {
  return fmt::format("revoke:{}:{}:{}", env, host(), lower(email));
}

std::optional<std::pair<std::string, std::string>> CloudConfig::legacy_keys(std::string_view email) const {
  // Both sides are stripped alike, so a trailing slash in either address doesn't matter. The older
  // names carry no host, so using them for another server would mix its sign-ins with the
  // production server's.
  if (env != "staging" || base != without_trailing_slashes(production_base())) return std::nullopt;
  const std::string address = lower(email);
  return std::make_pair("session:staging:" + address, "revoke:staging:" + address);
}

}  // namespace quorvella_core::account
