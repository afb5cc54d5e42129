/*
 * One mbedTLS context carries the call from key schedule to a single ECB encryption, and no state
 * is kept between calls.
 */
#include "Des.h"

#include <mbedtls/des.h>

#include <cstring>

void DES(const unsigned char* block, const char* password, unsigned char* out) {
  unsigned char key[MBEDTLS_DES_KEY_SIZE] = {};
  memcpy(key, password, strnlen(password, sizeof key));
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  mbedtls_des_setkey_enc(&ctx, key);
  mbedtls_des_crypt_ecb(&ctx, block, out);
  mbedtls_des_free(&ctx);
  memset(key, 0, sizeof key);
}
