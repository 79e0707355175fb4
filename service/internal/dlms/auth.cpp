#include "dlms/auth.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace orvek::dlms {
namespace {

base::Result<Bytes> Digest(const EVP_MD* md, ByteSpan first, ByteSpan second) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), second.data(), second.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    return std::unexpected(base::Error("authentication: digest failed"));
  }
  out.resize(len);
  return out;
}

base::Result<Bytes> AesEcb(ByteSpan secret, ByteSpan challenge) {
  uint8_t key[16] = {};
  std::copy_n(secret.begin(), std::min<size_t>(secret.size(), 16), key);
  Bytes input(challenge.begin(), challenge.end());
  input.resize((input.size() + 15) / 16 * 16 + (input.empty() ? 16 : 0), 0);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  Bytes out(input.size() + 16);
  int len = 0, tail = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, input.data(), static_cast<int>(input.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return std::unexpected(base::Error("authentication: cipher failed"));
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

}  // namespace

base::Result<Bytes> HlsResponse(Mechanism mechanism, ByteSpan secret, ByteSpan challenge) {
  switch (mechanism) {
    case Mechanism::kHigh:
      return AesEcb(secret, challenge);
    case Mechanism::kHighMd5:
      return Digest(EVP_md5(), challenge, secret);
    case Mechanism::kHighSha1:
      return Digest(EVP_sha1(), challenge, secret);
    default:
      return std::unexpected(base::Errorf("authentication {} not supported", MechanismName(mechanism)));
  }
}

base::Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return std::unexpected(base::Error("authentication: no random bytes"));
  }
  return out;
}

bool ConstantTimeEqual(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvek::dlms
