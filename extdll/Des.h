// Single DES (FIPS 46-3) of one 8-byte block in ECB mode, as the meters
// that sign on with a challenge use it.
#pragma once

// Enciphers `block` into `out` under the key made of the password's first
// 8 bytes, padded with zero bytes.
void DES(const unsigned char* block, const char* password, unsigned char* out);
