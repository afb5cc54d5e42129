// MD5 and HMAC-MD5, the kernel's own implementation.
#include "base/MD5.h"

#include <cstring>

namespace {

// n must lie in 1..31, since a shift by 32 is undefined; the amounts in kShift run from 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  // Words are built low byte first, whatever the machine's byte order or the block's alignment: 01
  // 02 03 04 gives 0x04030201.
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0: f = F(b, c, d); k = i; break;
      // Each round reads the 16 words once in an order of its own; here step 16 takes word 1, step
      // 17 word 6, step 18 word 11.
      case 1: f = G(b, c, d); k = (5 * i + 1) % 16; break;
      case 2: f = H(b, c, d); k = (3 * i + 5) % 16; break;
      default: f = I(b, c, d); k = (7 * i) % 16; break;
    }
    // The old d becomes the next a, so it is kept before the moves below overwrite it.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + x[k] + kT[i], kShift[round][i % 4]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void MD5Init(MD5_CTX* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->count[0] = ctx->count[1] = 0;
}

void MD5Update(MD5_CTX* ctx, const uint8_t* input, uint32_t length) {
  uint32_t have = (ctx->count[0] >> 3) & 63;
  const uint32_t bitsLow = length << 3;
  ctx->count[0] += bitsLow;
  // A sum below its addend means the low word wrapped: 0xFFFFFFF8 + 16 gives 8, so 1 is carried.
  // The next line adds the top bits that length << 3 lost.
  if (ctx->count[0] < bitsLow) ++ctx->count[1];
  ctx->count[1] += length >> 29;

  uint32_t i = 0;
  const uint32_t room = 64 - have;
  // Fills the buffered block first, then compresses whole blocks straight from input. With 10
  // bytes held and 100 given, 54 complete the block and 46 stay in the buffer.
  if (length >= room) {
    memcpy(ctx->buffer + have, input, room);
    Transform(ctx->state, ctx->buffer);
    for (i = room; i + 63 < length; i += 64) Transform(ctx->state, input + i);
    have = 0;
  }
  if (length > i) memcpy(ctx->buffer + have, input + i, length - i);
}

void MD5Final(uint8_t digest[16], MD5_CTX* ctx) {
  // The bit count is saved before padding, because MD5Update counts the padding too.
  uint8_t bits[8];
  for (int i = 0; i < 4; ++i) {
    bits[i] = uint8_t(ctx->count[0] >> (8 * i));
    bits[4 + i] = uint8_t(ctx->count[1] >> (8 * i));
  }
  static const uint8_t kPad[64] = {0x80};
  const uint32_t have = (ctx->count[0] >> 3) & 63;
  // Pads to 56 bytes modulo 64 so that the 8 count bytes end a block exactly: 3 bytes held take 53
  // of padding, 60 held take 60 and spill into one more block.
  MD5Update(ctx, kPad, have < 56 ? 56 - have : 120 - have);
  MD5Update(ctx, bits, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = uint8_t(ctx->state[i] >> (8 * j));
  memset(ctx, 0, sizeof *ctx);
}

void md5(const uint8_t* data, int length, uint8_t digest[16]) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  if (length > 0) MD5Update(&ctx, data, uint32_t(length));
  MD5Final(digest, &ctx);
}

void hmac_md5(const uint8_t* text, int textLength, const uint8_t* key, int keyLength,
              uint8_t digest[16]) {
  uint8_t keyHash[16];
  // A key above 64 bytes is replaced by its 16-byte digest; a shorter one is extended with zeros
  // by the arrays below.
  if (keyLength > 64) {
    md5(key, keyLength, keyHash);
    key = keyHash;
    keyLength = 16;
  }
  uint8_t ipad[64] = {}, opad[64] = {};
  if (keyLength > 0) {
    memcpy(ipad, key, size_t(keyLength));
    memcpy(opad, key, size_t(keyLength));
  }
  for (int i = 0; i < 64; ++i) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5C;
  }
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, ipad, 64);
  if (textLength > 0) MD5Update(&ctx, text, uint32_t(textLength));
  MD5Final(digest, &ctx);

  MD5Init(&ctx);
  MD5Update(&ctx, opad, 64);
  // digest holds the inner hash here and is read before MD5Final overwrites it with the outer one.
  MD5Update(&ctx, digest, 16);
  MD5Final(digest, &ctx);
}
