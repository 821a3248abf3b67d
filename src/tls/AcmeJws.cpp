/*
 * Builds the signed JSON requests and the DER and X.509 objects that ACME needs, with OpenSSL.
 * SignJws writes a protected header holding either the Jwk text or the account address, encodes it
 * and the payload, and has SignEs256 sign the two joined. Thumbprint hashes the same Jwk text, so
 * the key shown at registration and the one named in challenge answers agree. The two certificate
 * functions fill in names and extensions first and sign last. Nothing is kept between calls.
 */
#include "tls/AcmeJws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "config/Base64.h"

namespace tarvo::tls::acme {

namespace {

using TBnPtr = std::unique_ptr<BIGNUM, TOpenSSLFree<BN_free>>;

// A P-256 coordinate or signature half: 32 bytes, big-endian, zero-padded on the left.
std::string Fixed32(const BIGNUM* number) {
  unsigned char bytes[32];
  if (BN_bn2binpad(number, bytes, sizeof bytes) != 32) FailOpenSSL("Could not encode the key.");
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

std::string Coordinate(EVP_PKEY* key, const char* name) {
  // Starts as null so that OpenSSL allocates the number; TBnPtr then owns and frees it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) FailOpenSSL("Could not read the account key.");
  TBnPtr number(raw);
  return Fixed32(number.get());
}

std::string Sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// ES256: ECDSA P-256 with SHA-256, the signature as r and s of 32 bytes each.
std::string SignEs256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, TOpenSSLFree<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  // The call without a buffer yields the largest length the signature can have, not its final one.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    FailOpenSSL("Could not sign the request.");
  std::vector<unsigned char> der(length);
  if (EVP_DigestSign(ctx.get(), der.data(), &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    FailOpenSSL("Could not sign the request.");
  // d2i moves this pointer forward, hence the copy. It is given length, which the second call has
  // set to the real size, as der may be longer than the signature.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, TOpenSSLFree<ECDSA_SIG_free>> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) FailOpenSSL("Could not sign the request.");
  // r and s still belong to sig, so they are encoded here and not freed.
  return Fixed32(ECDSA_SIG_get0_r(sig.get())) + Fixed32(ECDSA_SIG_get0_s(sig.get()));
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      json += '\\';
      // The cast matters where char is signed: a UTF-8 byte above 0x7f would be negative, count as
      // below 0x20 and be escaped. As it is, such bytes pass unchanged.
      json += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      json += escaped;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

std::string Jwk(EVP_PKEY* key) {
  // Thumbprint hashes this exact text. Added spaces or another order of members would change the
  // digest, and the server would reject the challenge answers.
  return R"({"crv":"P-256","kty":"EC","x":")" + config::EncodeBase64Url(Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X)) +
         R"(","y":")" + config::EncodeBase64Url(Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y)) + R"("})";
}

std::string Thumbprint(EVP_PKEY* key) { return config::EncodeBase64Url(Sha256(Jwk(key))); }

std::string SignJws(EVP_PKEY* key, const std::string& kid, const std::string& nonce,
                    const std::string& url, const std::string& payload) {
  // The header names the key in one way, by jwk or by kid. The nonce and the url lie under the
  // signature, so a signed request fits one address and one use.
  const std::string header = R"({"alg":"ES256",)" +
                             (kid.empty() ? R"("jwk":)" + Jwk(key) : R"("kid":)" + JsonString(kid)) +
                             R"(,"nonce":)" + JsonString(nonce) + R"(,"url":)" + JsonString(url) +
                             "}";
  const std::string protectedPart = config::EncodeBase64Url(header);
  const std::string payloadPart = config::EncodeBase64Url(payload);
  // The signature covers the encoded strings, not the raw JSON. The same two strings go into the
  // body, so the server checks precisely the bytes that were signed.
  const std::string signature = SignEs256(key, protectedPart + "." + payloadPart);
  return R"({"protected":")" + protectedPart + R"(","payload":")" + payloadPart +
         R"(","signature":")" + config::EncodeBase64Url(signature) + R"("})";
}

std::string CertificateRequestDer(EVP_PKEY* key, const std::string& domain) {
  TX509ReqPtr request(X509_REQ_new());
  // The subject name belongs to the request and must not be freed here.
  X509_NAME* name = request ? X509_REQ_get_subject_name(request.get()) : nullptr;
  // Version 0 is how X.509 encodes version 1 of a request.
  if (!name || X509_REQ_set_version(request.get(), 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1,
                                 0) != 1 ||
      X509_REQ_set_pubkey(request.get(), key) != 1)
    FailOpenSSL("Could not make the certificate request.");
  // The stack owns the extensions pushed onto it, so its deleter frees them along with the stack.
  std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)> extensions(
      sk_X509_EXTENSION_new_null(),
      [](STACK_OF(X509_EXTENSION)* s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); });
  const std::string san = "DNS:" + domain;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  // Signing comes last, since the signature covers the name, the key and the extensions set before
  // it.
  if (!extensions || !ext || sk_X509_EXTENSION_push(extensions.get(), ext) == 0 ||
      X509_REQ_add_extensions(request.get(), extensions.get()) != 1 ||
      X509_REQ_sign(request.get(), key, EVP_sha256()) == 0)
    FailOpenSSL("Could not make the certificate request.");
  // The first call measures, the second writes. A negative length means failure and is held at
  // zero, as it would otherwise turn into a huge string size; the check below then reports it.
  const int length = i2d_X509_REQ(request.get(), nullptr);
  std::string der(static_cast<std::size_t>(std::max(length, 0)), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (length <= 0 || i2d_X509_REQ(request.get(), &p) != length)
    FailOpenSSL("Could not make the certificate request.");
  return der;
}

TX509Ptr AlpnChallengeCertificate(EVP_PKEY* key, const std::string& domain,
                                  const std::string& keyAuthorization) {
  TX509Ptr cert = NewCertificate(domain, key, std::chrono::hours(24 * 7));
  const std::string san = "DNS:" + domain;
  // The certificate is passed as its own issuer, because it is self-signed.
  AddExtension(cert.get(), cert.get(), NID_subject_alt_name, san.c_str());
  // id-pe-acmeIdentifier: its value is the DER of an OCTET STRING of the 32-byte digest.
  const std::string digest = Sha256(keyAuthorization);
  // 04 is the tag of an OCTET STRING and 20, in hexadecimal, its length of 32, so the value has 34
  // bytes. X.509 wraps it in a second OCTET STRING, made below.
  const std::string der = std::string("\x04\x20", 2) + digest;
  // The 1 makes OpenSSL accept dotted numbers alone, so no name table is consulted.
  std::unique_ptr<ASN1_OBJECT, TOpenSSLFree<ASN1_OBJECT_free>> oid(
      OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  std::unique_ptr<ASN1_OCTET_STRING, TOpenSSLFree<ASN1_OCTET_STRING_free>> value(
      ASN1_OCTET_STRING_new());
  if (!oid || !value ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<int>(der.size())) != 1)
    FailOpenSSL("Could not make the challenge certificate.");
  std::unique_ptr<X509_EXTENSION, TOpenSSLFree<X509_EXTENSION_free>> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  // X509_add_ext stores a copy, so ext is still freed here; -1 appends it after the others.
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1)
    FailOpenSSL("Could not make the challenge certificate.");
  SignCertificate(cert.get(), cert.get(), key);
  return cert;
}

}  // namespace tarvo::tls::acme
