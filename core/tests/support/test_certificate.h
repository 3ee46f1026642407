#pragma once

// A self-signed P-256 CA certificate that signs nothing the tests serve: an organisation CA the
// server does not use. Its DER's SHA-256 was computed with `openssl x509 | sha256sum`.

#include <string_view>

namespace sk::test {

inline constexpr std::string_view kCertificatePem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkTCCATegAwIBAgIUbXHwmnJNxoJ5o32wZBCVwMVsbogwCgYIKoZIzj0EAwIw\n"
    "HTEbMBkGA1UEAwwSU2tlcnJ5IFRlc3QgT3JnIENBMCAXDTI2MTIxNzAyNDc1M1oY\n"
    "DzIxMjYxMTIzMDI0NzUzWjAdMRswGQYDVQQDDBJTa2VycnkgVGVzdCBPcmcgQ0Ew\n"
    "WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQrQxhv19CFjT5U7yjJqdvT7wWhVJn4\n"
    "wc95xymBGPnKTAhXmPuliJxwyaR66oCzgju6u1Bi94OXQ8gXc+ddf/rto1MwUTAd\n"
    "BgNVHQ4EFgQUcI0IJY5oqZGuSkOXFev69Y6HqJ0wHwYDVR0jBBgwFoAUcI0IJY5o\n"
    "qZGuSkOXFev69Y6HqJ0wDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBF\n"
    "AiEAoUYd4yt9+e1/RCI+9CZ0Q/zDvbg3L1GVtnqZXiZxwtwCIF1WViktd8jx14lt\n"
    "/EJJg5HfYW/S0564FMWdWTMfPxU4\n"
    "-----END CERTIFICATE-----\n";

}  // namespace sk::test
