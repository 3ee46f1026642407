#pragma once

// Organisation certificates as users supply them: PEM text or raw DER, turned into one normalised
// PEM text that settings keep and the transport trusts, and the fingerprint they are known by.

#include <string>
#include <string_view>

#include "base/error.h"

namespace sk::transport {

struct ParsedCa {
  std::string pem;          // BEGIN line, Base64 of the DER in 64-character lines, END line
  std::string fingerprint;  // SHA-256 of the DER, upper-case hex pairs joined by ":"
};

// The first certificate of a PEM text, or DER as it is; the certificate itself is not examined.
Result<ParsedCa> parse_ca(std::string_view input);

std::string cert_fingerprint(std::string_view der);

}  // namespace sk::transport
