// The kernel's test programs link the kernel's modules and also load
// libTesmora.so, so the library's exported data (LicenzNumb) exists twice in
// the process by design. AddressSanitizer would call that an ODR violation
// when the library loads.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_odr_violation=0";
}
#endif
