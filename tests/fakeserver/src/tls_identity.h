#pragma once

// A throwaway certificate authority and a server certificate for 127.0.0.1
// and localhost, made fresh at every start.

#include <string>

namespace sk::fake {

struct TlsIdentity {
  std::string ca_pem;          // what clients trust
  std::string cert_chain_pem;  // server certificate followed by the CA
  std::string key_pem;         // the server's private key
};

// Throws std::runtime_error when OpenSSL fails.
TlsIdentity make_tls_identity();

}  // namespace sk::fake
