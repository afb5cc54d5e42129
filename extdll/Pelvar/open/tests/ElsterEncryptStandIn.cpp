// A stand-in for the Elster library the password sign-on loads: the
// response is the seed and the password, reversed; a password starting
// "LONG" fills all 64 bytes without a terminator. Built once more without
// its function.
#include <cstring>

#ifndef WITHOUT_ENCRYPT
extern "C" __attribute__((visibility("default"))) void Encrypt(const char* password, const char* seed, char out[64]) {
  if (strncmp(password, "LONG", 4) == 0) {
    memset(out, 'x', 64);
    return;
  }
  char both[128] = {};
  strncat(both, seed, 60);
  strncat(both, password, 60);
  const size_t n = strlen(both) < 63 ? strlen(both) : 63;
  for (size_t i = 0; i < n; i++) out[i] = both[n - 1 - i];
  out[n] = 0;
}
#else
extern "C" __attribute__((visibility("default"))) int SomethingElse() { return 0; }
#endif
