#pragma once
// The server's own certificate authority and the certificate it signs for 127.0.0.1 and
// localhost, both P-256 keys, as PEM texts.

#include <string>

#include "base/errors.hpp"

namespace quorvella_server::authority {

struct Pem {
  std::string cert;
  std::string key;
};

quorvella_base::Outcome<Pem, std::string> make_ca();
quorvella_base::Outcome<Pem, std::string> make_leaf(const Pem& ca);
// Whether a certificate still has more than 30 days to run (a leaf about to end is made anew).
bool lasts(const std::string& cert_pem);

}  // namespace quorvella_server::authority
