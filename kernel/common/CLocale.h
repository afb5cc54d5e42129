// Numbers are printed and parsed in the "C" locale whatever locale the host
// program set: hold a ScopedCLocale around snprintf/strtod and friends.
#pragma once

#include <clocale>
#include <locale.h>

class ScopedCLocale {
 public:
  ScopedCLocale() : old_(uselocale(CLocale())) {}
  ~ScopedCLocale() { uselocale(old_); }
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

  // The process's "C" locale object, made once.
  static locale_t CLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
  }

 private:
  locale_t old_;
};
