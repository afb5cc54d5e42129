// MD5 message digest (RFC 1321) and HMAC-MD5 (RFC 2104).
#pragma once

#include <cstdint>

struct MD5_CTX {
  uint32_t state[4];   // chaining words A, B, C, D
  uint32_t count[2];   // message length in bits, low word first
  uint8_t buffer[64];  // input not yet compressed
};

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const uint8_t* input, uint32_t length);
// Pads, appends the bit count, writes the digest and clears the context.
void MD5Final(uint8_t digest[16], MD5_CTX* ctx);

void md5(const uint8_t* data, int length, uint8_t digest[16]);
void hmac_md5(const uint8_t* text, int textLength, const uint8_t* key, int keyLength,
              uint8_t digest[16]);
