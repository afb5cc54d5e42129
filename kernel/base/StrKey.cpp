#include "base/StrKey.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Cp1251.h"
#include "TsError.h"

namespace {

// "KEY=value " or "KEY=\"value\" ", with `lead` in front; false when the
// pair cannot be written so that it reads back the same.
bool Piece(std::string* out, const char* lead, const char* key, const char* value) {
  std::string s(lead);
  if (!KeyAppend(&s, key, value)) return false;
  *out += s;
  return true;
}

// A copy of `text` split into pairs; false when the text is too long, has too
// many pairs or does not parse.
struct Parsed {
  char work[kKeyTextMax + 1];
  KeyPar pairs[kKeyPairsMax + 1];

  bool Parse(const char* text) {
    if (!text) return false;
    size_t len = strnlen(text, kKeyTextMax + 1);
    if (len > kKeyTextMax) return false;
    std::memcpy(work, text, len + 1);
    return Syntax(work, pairs, kKeyPairsMax + 1) >= 0;
  }

  bool Rebuild(std::string* s) const { return KeyCombine(pairs, s); }
};

// Rewrites `text` (buffer of `size` bytes) without the pairs of `key`, then
// with `tail`; false (text unchanged) when it does not parse or fit.
bool Rewrite(char* text, size_t size, const char* key, const char* value, bool append) {
  if (!text || !key || strnlen(text, size) >= size) return false;
  Parsed p;
  if (!p.Parse(text)) return false;
  DelPar(p.pairs, key);
  std::string out;
  if (!p.Rebuild(&out)) return false;
  if (append && !Piece(&out, " ", key, value)) return false;
  if (out.size() + 1 > size) return false;
  std::memcpy(text, out.c_str(), out.size() + 1);
  return true;
}

// Room the exported functions may use: what the caller's buffer holds by
// contract (a rebuilt text of up to 1,023 characters plus the added pair), or
// the text itself when longer.
size_t ExportRoom(const char* text, size_t added) {
  size_t len = text ? strnlen(text, kKeyTextMax + 1) : 0;
  return std::max(len + 1, 1024 + added);
}

}  // namespace

int IsNeedKavi4ki(const char* value) { return KeyValueNeedsQuotes(value) ? 1 : 0; }

char* CombinePar(const KeyPar* pairs, char* out, int limit) {
  if (!out || limit <= 0) return out;
  out[0] = 0;
  size_t used = 0, room = static_cast<size_t>(limit);
  for (const KeyPar* p = pairs; p && p->key; ++p) {
    std::string piece;
    if (!Piece(&piece, "", p->key, p->value)) {
      out[0] = 0;
      return nullptr;
    }
    if (piece.size() >= room) continue;
    std::memcpy(out + used, piece.c_str(), piece.size() + 1);
    used += piece.size();
    room -= piece.size();
  }
  return out;
}

int DelPar(KeyPar* pairs, const char* key) {
  if (!pairs) return 0;
  int kept = 0;
  for (KeyPar* p = pairs; p->key; ++p)
    if (!key || Cp1251StrICmp(p->key, key) != 0) pairs[kept++] = *p;
  pairs[kept] = {nullptr, nullptr};
  return kept;
}

char* GetParDel(KeyPar* pairs, const char* key) {
  char* value = GetPar(pairs, key);
  if (value) DelPar(pairs, key);
  return value;
}

int StrGetKeyN(const char* text, const char* key, char* out, size_t outsize) {
  if (out && outsize) out[0] = 0;
  try {
    Parsed p;
    if (!p.Parse(text)) throw TsError("ошибка в строке");
    const char* value = GetPar(p.pairs, key);
    if (value && out) {
      size_t len = std::strlen(value);
      if (len + 1 > outsize) return 0;
      std::memcpy(out, value, len + 1);
    }
    return 1;
  } catch (const TsError&) {
    return 0;
  }
}

int StrSetKeyN(char* text, size_t size, const char* key, const char* value) {
  return Rewrite(text, size, key, value, true) ? 1 : 0;
}

int StrDelKeyN(char* text, size_t size, const char* key) {
  return Rewrite(text, size, key, nullptr, false) ? 1 : -1;
}

TS_EXPORT int StrGetKey(const char* text, const char* key, char* out) {
  try {
    return StrGetKeyN(text, key, out, kKeyTextMax + 1);
  } catch (...) {
    return 0;
  }
}

TS_EXPORT void StrSetKey(char* text, const char* key, const char* value) {
  try {
    std::string piece;
    if (key && Piece(&piece, " ", key, value)) StrSetKeyN(text, ExportRoom(text, piece.size()), key, value);
  } catch (...) {
  }
}

TS_EXPORT int StrDelKey(char* text, const char* key) {
  try {
    return StrDelKeyN(text, ExportRoom(text, 0), key);
  } catch (...) {
    return -1;
  }
}
