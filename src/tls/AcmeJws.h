// The signed requests of ACME (RFC 8555 section 6.2) and the certificates it asks a client to
// make: JSON Web Signatures with an ES256 account key (RFC 7515, RFC 7518 section 3.4), the
// key's thumbprint (RFC 7638), certificate requests, and the tls-alpn-01 challenge
// certificate (RFC 8737).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "tls/X509Objects.h"

namespace tarvo::tls::acme {

// A JSON string literal of `text`, quotes included.
std::string JsonString(std::string_view text);

// The public JWK of a P-256 key, members in the order RFC 7638 hashes them.
std::string Jwk(EVP_PKEY* key);
// base64url(SHA-256(JWK)): the account key's thumbprint in key authorizations.
std::string Thumbprint(EVP_PKEY* key);

// A flattened JWS: {"protected":..., "payload":..., "signature":...}. The protected header
// holds the account URL `kid`, or the JWK when `kid` is empty (new account). An empty
// `payload` makes a POST-as-GET.
std::string SignJws(EVP_PKEY* key, const std::string& kid, const std::string& nonce,
                    const std::string& url, const std::string& payload);

// A DER certificate request for `domain` (subject CN and subjectAltName), signed by `key`.
std::string CertificateRequestDer(EVP_PKEY* key, const std::string& domain);

// The self-signed certificate a tls-alpn-01 validator must see for `domain`: the name as its
// only subjectAltName and the critical acmeIdentifier extension holding the SHA-256 of
// `keyAuthorization`.
TX509Ptr AlpnChallengeCertificate(EVP_PKEY* key, const std::string& domain,
                                  const std::string& keyAuthorization);

}  // namespace tarvo::tls::acme
