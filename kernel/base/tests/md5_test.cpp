/*
 * Checks the one-shot digest, the streaming context and the keyed HMAC against fixed expected
 * digests. Small helpers run a whole string through the library into a 16-byte stack array and
 * return it as lowercase hex, so a mismatch prints readably. The streaming test calls init, update
 * and final in that order on one context, and the last test pins the key length at which HMAC
 * starts to hash its key.
 */
#include "base/MD5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads exactly 16 bytes and writes the high half of each first, so 0xd4 becomes "d4" as in the
// expected digests.
std::string Hex(const uint8_t d[16]) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

std::string Md5Hex(const std::string& s) {
  uint8_t d[16];
  md5(reinterpret_cast<const uint8_t*>(s.data()), int(s.size()), d);
  return Hex(d);
}

// Takes the text before the key, as hmac_md5 does, although the HMAC case table below lists the
// key first.
std::string HmacHex(const std::string& text, const std::string& key) {
  uint8_t d[16];
  hmac_md5(reinterpret_cast<const uint8_t*>(text.data()), int(text.size()),
           reinterpret_cast<const uint8_t*>(key.data()), int(key.size()), d);
  return Hex(d);
}

TEST(Md5, Rfc1321Suite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

TEST(Md5, UpdateInPiecesMatchesOneCall) {
  // A million 'a', fed in pieces of awkward sizes across the 64-byte blocks.
  const std::string chunk(1000, 'a');
  MD5_CTX ctx;
  MD5Init(&ctx);
  size_t done = 0;
  // The step runs 1, 2, ... 997 and then starts again at 1, so it stays within the 1000-byte
  // chunk; the minimum trims the last piece to end at exactly one million.
  for (uint32_t step = 1; done < 1000000; step = step % 997 + 1) {
    const uint32_t n = uint32_t(std::min<size_t>(step, 1000000 - done));
    MD5Update(&ctx, reinterpret_cast<const uint8_t*>(chunk.data()), n);
    done += n;
  }
  uint8_t d[16];
  MD5Final(d, &ctx);
  EXPECT_EQ(Hex(d), "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_EQ(ctx.state[0], 0u);  // the context is cleared
}

TEST(Md5, HmacRfc2202Suite) {
  // At 80 bytes this key is longer than the 64-byte block, which takes HMAC through its
  // key-hashing path.
  const std::string aa80(80, '\xaa');
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += char(i);
  const struct {
    std::string key, text;
    const char* digest;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {aa80, "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {aa80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) EXPECT_EQ(HmacHex(c.text, c.key), c.digest) << c.text;
}

TEST(Md5, HmacKeyOf64IsUsedDirectlyAndOf65IsHashedFirst) {
  const std::string text = "payload";
  for (size_t len : {64u, 65u}) {
    std::string key(len, '\0');
    // The cast keeps the low byte, so i = 37 gives 260 and is stored as 4.
    for (size_t i = 0; i < len; ++i) key[i] = char(i * 7 + 1);
    uint8_t kd[16];
    md5(reinterpret_cast<const uint8_t*>(key.data()), int(key.size()), kd);
    const std::string hashedKey(reinterpret_cast<const char*>(kd), 16);
    // For a key over 64 bytes HMAC uses the key's MD5 in its place, so both calls must agree at 65
    // and differ at 64.
    if (len == 65)
      EXPECT_EQ(HmacHex(text, key), HmacHex(text, hashedKey));
    else
      EXPECT_NE(HmacHex(text, key), HmacHex(text, hashedKey));
  }
}

}  // namespace
