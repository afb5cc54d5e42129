/*
 * Seals short texts with AES-256-GCM under a 32-byte key file and opens them again. ProtectSecret
 * loads the key, making it on first use, and writes magic, nonce, tag and cipher text as one
 * string; UnprotectSecret takes the same layout apart and lets GCM check tag and label. Both work
 * in a local string and assign the caller's output only at the end, so a failed call leaves it as
 * it was.
 */
#include "MachineSecret.h"

#include <errno.h>
#include <fcntl.h>
#include <mbedtls/gcm.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace ts {
namespace {

// Blob: magic, nonce, tag, cipher text.
constexpr char kMagic[4] = {'T', 'S', 'S', '1'};
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
// 4 + 12 + 16 = 32 bytes, which is the whole blob for an empty text.
constexpr size_t kHeadLen = sizeof kMagic + kNonceLen + kTagLen;

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

bool SysFail(std::string* error, const char* what, const std::string& path) {
  return Fail(error, std::string(what) + " " + path + ": " + std::strerror(errno));
}

bool Random(unsigned char* out, size_t len) {
  while (len > 0) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the loop.
    ssize_t n = getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadKey(const std::string& path, unsigned char key[kKeyLen], std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SysFail(error, "can't open key", path);
  struct stat st;
  // The checks look at the opened descriptor, not the path, so they describe the very file that is
  // read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyLen) &&
            ::read(fd, key, kKeyLen) == static_cast<ssize_t>(kKeyLen);
  ::close(fd);
  return ok ? true : Fail(error, "bad key file " + path);
}

// Reads the key, creating it first when absent. Two processes that create it
// at once agree: the key is linked into place only when no other is there.
bool LoadKey(const std::string& path, bool create, unsigned char key[kKeyLen], std::string* error) {
  if (::access(path.c_str(), F_OK) == 0 || !create) return ReadKey(path, key, error);
  unsigned char fresh[kKeyLen];
  if (!Random(fresh, sizeof fresh)) return SysFail(error, "no random bytes for", path);
  // The temporary file lies beside the key because link can't cross file systems.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysFail(error, "can't create", tmp);
  // Mode and content are complete and flushed before the key gets its name, so no reader finds
  // half a key.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) &&
            ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  // unlink may change errno, which SysFail still has to report.
  int saved = errno;
  ::unlink(tmp.c_str());
  std::memset(fresh, 0, sizeof fresh);
  errno = saved;
  if (!ok) return SysFail(error, "can't write key", path);
  // Read back from the path: a process that lost the race must use the winner's key, not its own
  // fresh one.
  return ReadKey(path, key, error);
}

class Gcm {
 public:
  Gcm() { mbedtls_gcm_init(&ctx_); }
  ~Gcm() { mbedtls_gcm_free(&ctx_); }
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;
  mbedtls_gcm_context* get() { return &ctx_; }

 private:
  mbedtls_gcm_context ctx_;
};

}  // namespace

bool IsProtectedSecret(std::string_view blob) {
  // Tests length and magic only; whether the blob opens is decided by UnprotectSecret.
  return blob.size() >= kHeadLen && std::memcmp(blob.data(), kMagic, sizeof kMagic) == 0;
}

bool ProtectSecret(const std::string& keyFile, std::string_view label, std::string_view plain,
                   std::string* blob, std::string* error) {
  unsigned char key[kKeyLen];
  if (!LoadKey(keyFile, true, key, error)) return false;
  std::string out(kHeadLen + plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, kMagic, sizeof kMagic);
  unsigned char* nonce = p + sizeof kMagic;
  unsigned char* tag = nonce + kNonceLen;
  // A nonce must not repeat under one GCM key, so each call draws a new one; sealing the same text
  // twice gives different blobs.
  bool ok = Random(nonce, kNonceLen);
  Gcm gcm;
  ok = ok && mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES, key, 256) == 0 &&
       mbedtls_gcm_crypt_and_tag(gcm.get(), MBEDTLS_GCM_ENCRYPT, plain.size(), nonce, kNonceLen,
                                 reinterpret_cast<const unsigned char*>(label.data()), label.size(),
                                 reinterpret_cast<const unsigned char*>(plain.data()), p + kHeadLen, kTagLen,
                                 tag) == 0;
  std::memset(key, 0, sizeof key);
  if (!ok) return Fail(error, "can't seal secret");
  *blob = std::move(out);
  return true;
}

bool UnprotectSecret(const std::string& keyFile, std::string_view label, std::string_view blob,
                     std::string* plain, std::string* error) {
  if (!IsProtectedSecret(blob)) return Fail(error, "not a sealed secret");
  unsigned char key[kKeyLen];
  // create is false: a fresh key could not open an existing blob, so a missing key file is an
  // error.
  if (!LoadKey(keyFile, false, key, error)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = p + sizeof kMagic;
  const unsigned char* tag = nonce + kNonceLen;
  size_t len = blob.size() - kHeadLen;
  std::string out(len, '\0');
  Gcm gcm;
  // The label isn't stored in the blob; a different one makes the tag check fail just as a changed
  // byte does.
  bool ok = mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES, key, 256) == 0 &&
            mbedtls_gcm_auth_decrypt(gcm.get(), len, nonce, kNonceLen,
                                     reinterpret_cast<const unsigned char*>(label.data()), label.size(), tag,
                                     kTagLen, p + kHeadLen, reinterpret_cast<unsigned char*>(out.data())) == 0;
  std::memset(key, 0, sizeof key);
  if (!ok) return Fail(error, "sealed secret does not open with key " + keyFile);
  *plain = std::move(out);
  return true;
}

}  // namespace ts
