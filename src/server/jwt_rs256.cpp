/*
 * Checks RS256 JSON Web Tokens in steps the caller chains: decodeRs256Token splits the token and
 * reads header and payload into the key id and claims, findRsaKey picks the matching signing key
 * from a key set, and verifyRs256Signature rebuilds that key with OpenSSL and checks the SHA-256
 * RSA signature over the first two parts. Each step splits the token again itself, so the steps
 * share no state.
 */
#include "server/jwt_rs256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "common/encoding.h"

namespace velmoriad::server {
namespace {

using json = nlohmann::json;

struct Parts {
  std::string header, payload, signature, signedPart;
};

// Only exactly two dots are accepted: for "h.p.s" first is 1 and second is 3, giving header "h",
// payload "p", signature "s" and signedPart "h.p", the bytes the signature covers. Empty parts are
// not refused here.
std::optional<Parts> split(const std::string& token) {
  auto first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return std::nullopt;
  return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1),
               token.substr(0, second)};
}

// A decoding failure and JSON that parses but is not an object, such as an array or a number, both
// give nullopt, because header and claims are read by key.
std::optional<json> decodeJsonPart(const std::string& part) {
  auto bytes = base64UrlDecode(part);
  if (!bytes) return std::nullopt;
  auto value = json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An RSA public key from the JWK's modulus and exponent (big-endian, base64url).
PkeyPtr rsaKey(const json& jwk) {
  PkeyPtr none(nullptr, EVP_PKEY_free);
  if (!jwk.contains("n") || !jwk["n"].is_string() || !jwk.contains("e") || !jwk["e"].is_string()) return none;
  auto n = base64UrlDecode(jwk["n"].get<std::string>());
  auto e = base64UrlDecode(jwk["e"].get<std::string>());
  if (!n || !e || n->size() < 256 || e->empty()) return none;  // at least 2048 bits
  // BN_bin2bn reads the bytes as an unsigned big-endian integer, matching the JWK encoding.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr),
                                                 BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> be(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr),
                                                 BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bn || !be || !bld) return none;
  if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get())) {
    return none;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The key is built from public parameters only; ownership of the new EVP_PKEY passes to the
  // returned PkeyPtr.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return none;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return none;
  return PkeyPtr(key, EVP_PKEY_free);
}

}  // namespace

Result<SignedToken> decodeRs256Token(const std::string& token) {
  using R = Result<SignedToken>;
  // Bounds the work before any decoding; longer tokens are refused outright.
  if (token.size() > 16384) return R::failure("token demasiado largo");
  auto parts = split(token);
  if (!parts) return R::failure("el token no tiene tres partes");
  auto header = decodeJsonPart(parts->header);
  auto payload = decodeJsonPart(parts->payload);
  if (!header || !payload) return R::failure("cabecera o contenido del token ilegibles");
  auto alg = header->find("alg");
  // Comparing a JSON value with a string is false for non-string values, so a missing, numeric or
  // other alg, "none" included, is refused.
  if (alg == header->end() || *alg != "RS256") return R::failure("algoritmo de firma no admitido");
  auto kid = header->find("kid");
  if (kid == header->end() || !kid->is_string()) return R::failure("el token no nombra su clave");
  return R::success(SignedToken{kid->get<std::string>(), std::move(*payload)});
}

const json* findRsaKey(const json& jwks, const std::string& keyId) {
  if (!jwks.is_object() || !jwks.contains("keys") || !jwks["keys"].is_array()) return nullptr;
  for (const auto& key : jwks["keys"]) {
    // value() with a null default makes a missing kid or kty compare unequal, so such keys are
    // skipped; "use" and "alg" are optional but, when present, must name signing with RS256. The
    // first key that passes wins.
    if (!key.is_object() || key.value("kid", json()) != keyId || key.value("kty", json()) != "RSA") continue;
    if (key.contains("use") && key["use"] != "sig") continue;
    if (key.contains("alg") && key["alg"] != "RS256") continue;
    return &key;
  }
  return nullptr;
}

Error verifyRs256Signature(const std::string& token, const json& jwk) {
  auto parts = split(token);
  if (!parts) return std::string("el token no tiene tres partes");
  auto signature = base64UrlDecode(parts->signature);
  if (!signature) return std::string("firma ilegible");
  auto key = rsaKey(jwk);
  if (!key) return std::string("clave pública inválida");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) <= 0) {
    return std::string("no se pudo preparar la verificación");
  }
  int ok = EVP_DigestVerify(md.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(parts->signedPart.data()),
                            parts->signedPart.size());
  // EVP_DigestVerify returns 1 only for a valid signature, 0 for a wrong one and a negative value
  // on error, so anything but 1 is refused.
  if (ok != 1) return std::string("firma inválida");
  return std::nullopt;
}

}  // namespace velmoriad::server
