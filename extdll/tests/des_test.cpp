// Single DES as the meters' challenge sign-on uses it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Des.h"

TEST(Des, KnownAnswer) {
  // The FIPS 81 example: key 0123456789ABCDEF, "Now is t".
  const char key[] = "\x01\x23\x45\x67\x89\xAB\xCD\xEF";
  const unsigned char plain[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
  const unsigned char want[8] = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
  unsigned char out[8];
  DES(plain, key, out);
  EXPECT_EQ(memcmp(out, want, 8), 0);
  // A short password is padded with zero bytes; a long one cut to 8.
  unsigned char a[8], b[8];
  DES(plain, "abc", a);
  DES(plain, std::string("abc\0\0\0\0\0", 8).c_str(), b);
  EXPECT_EQ(memcmp(a, b, 8), 0);
  DES(plain, "tesmora1-and-more", a);
  DES(plain, "tesmora1", b);
  EXPECT_EQ(memcmp(a, b, 8), 0);
}
