/*
 * Computes a file's MD5 as lower-case hex, reading 64 KiB at a time so that memory use does not
 * grow with the file. The build compiles one of two digest classes with the same interface, which
 * lets the reading loop serve both libraries. The calls must come in order: a successful start, an
 * update for each block, then one finish.
 */
#include <fcntl.h>
#include <unistd.h>
#if KELOD_CRYPTO_MBEDTLS
#include <mbedtls/md5.h>
#else
#include <openssl/evp.h>
#endif

#include <cerrno>

#include "cache/cache.h"
#include "core/unique_fd.h"

namespace kelod {
namespace {

#if KELOD_CRYPTO_MBEDTLS
// The router build's MD5: mbedTLS, the TLS library it links anyway.
class md5Digest {
 public:
  static constexpr unsigned int kSize = 16;
  // Done here and not in start, so that the destructor has a valid context to free even when start
  // was never called.
  md5Digest() { mbedtls_md5_init(&ctx_); }
  ~md5Digest() { mbedtls_md5_free(&ctx_); }
  md5Digest(const md5Digest&) = delete;
  md5Digest& operator=(const md5Digest&) = delete;
  bool start() { return mbedtls_md5_starts_ret(&ctx_) == 0; }
  void update(const void* data, size_t len) {
    mbedtls_md5_update_ret(&ctx_, static_cast<const unsigned char*>(data), len);
  }
  unsigned int finish(unsigned char* out) {
    mbedtls_md5_finish_ret(&ctx_, out);
    return kSize;
  }

 private:
  mbedtls_md5_context ctx_;
};
#else
// OpenSSL's MD5 through EVP, which picks its fastest code for this CPU.
class md5Digest {
 public:
  // An upper bound for any EVP digest. MD5 fills only 16 bytes, so callers must use the length
  // finish returns.
  static constexpr unsigned int kSize = EVP_MAX_MD_SIZE;
  // May be null when allocation fails; start reports that, and freeing null does nothing.
  md5Digest() : ctx_(EVP_MD_CTX_new()) {}
  ~md5Digest() { EVP_MD_CTX_free(ctx_); }
  // A copy would share the pointer and free the context twice.
  md5Digest(const md5Digest&) = delete;
  md5Digest& operator=(const md5Digest&) = delete;
  bool start() {
    return ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1;
  }
  void update(const void* data, size_t len) {
    EVP_DigestUpdate(ctx_, data, len);
  }
  unsigned int finish(unsigned char* out) {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    return len;
  }

 private:
  EVP_MD_CTX* ctx_;
};
#endif

std::string hexText(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xd4 becomes "d4".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

Result<std::string> md5sumFile(const std::string& path) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::sys("open", path, errno);
  md5Digest md5;
  if (!md5.start()) return Error::make("md5: cannot set up the digest");
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal came before any byte was read, so the same read is repeated and nothing is skipped.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::sys("read", path, errno);
    if (n == 0) break;
    md5.update(buf, static_cast<size_t>(n));
  }
  unsigned char digest[md5Digest::kSize];
  unsigned int len = md5.finish(digest);
  return hexText(digest, len);
}

}  // namespace kelod
