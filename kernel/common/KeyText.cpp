#include "KeyText.h"

#include <cstring>
#include <string>
#include <vector>

#include "KeyLine.h"

#include "Cp1251.h"

namespace {

bool IsSep(char c, KeyDialect d) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u != 0 && u <= 32) || c == '&' || (d.commaSeparates && c == ',');
}

// A byte that ends an unquoted value.
bool EndsValue(char c, KeyDialect d) {
  return static_cast<unsigned char>(c) <= 32 || c == '&' || (d.commaSeparates && c == ',');
}

// A byte a key may hold.
bool KeyByte(char c, KeyDialect d) { return !EndsValue(c, d) && c != '=' && c != '"' && c != ';'; }

// Whether an unquoted word that is a pair itself starts at p.
bool StartsPair(const char* p, KeyDialect d) {
  for (; KeyByte(*p, d); ++p) {
  }
  return *p == '=';
}

}  // namespace

const char* KeyClosingQuote(const char* p) {
  for (const char* q = std::strchr(p, '"'); q; q = std::strchr(q + 1, '"')) {
    if (q[1] == 0) return q;
    const char* next = std::strchr(q + 1, '"');
    if (!next) return q;
    if (std::memchr(q + 1, '=', static_cast<size_t>(next - q - 1))) return q;
  }
  return nullptr;
}

int KeySyntax(char* text, KeyPar* pairs, int capacity, KeyDialect d) {
  if (!pairs || capacity < 1) return -1;
  pairs[0] = {nullptr, nullptr};
  if (!text) return 0;
  int n = 0;
  char* p = text;
  for (;;) {
    while (IsSep(*p, d)) *p++ = 0;
    if (*p == 0) return n;
    if (*p == ';') return d.commentAllowed ? n : -1;
    if (n + 1 >= capacity) return -1;
    char* key = p;
    while (KeyByte(*p, d)) ++p;
    if (*p != '=' || p == key) return -1;
    *p++ = 0;
    char* const empty = p;
    while (*p == ' ' || *p == '\t') *p++ = 0;
    char* value;
    if (p != empty && StartsPair(p, d)) {
      // KEY= followed by the next pair: an empty value, never the next key.
      value = empty;
    } else if (*p == '"') {
      value = ++p;
      // A quote left open would swallow every later pair into this value.
      char* close = const_cast<char*>(KeyClosingQuote(p));
      if (!close) return -1;
      *close = 0;
      p = close + 1;
    } else {
      value = p;
      while (!EndsValue(*p, d)) ++p;
    }
    Cp1251StrUpper(key);
    pairs[n++] = {key, value};
    pairs[n] = {nullptr, nullptr};
  }
}

char* GetPar(const KeyPar* pairs, const char* key) {
  if (!pairs || !key) return nullptr;
  for (; pairs->key; ++pairs)
    if (Cp1251StrICmp(pairs->key, key) == 0) return pairs->value;
  return nullptr;
}

std::string KeyLineFault(const KeyPar* pairs, const std::vector<const char*>& known) {
  if (!pairs) return "";
  for (const KeyPar* p = pairs; p->key; ++p) {
    for (const KeyPar* q = pairs; q != p; ++q)
      if (Cp1251StrICmp(q->key, p->key) == 0) return std::string("key '") + p->key + "' given twice";
    if (p == pairs) continue;
    bool read = false;
    for (const char* k : known) read = read || Cp1251StrICmp(k, p->key) == 0;
    if (!read) return std::string("unknown key '") + p->key + "'";
  }
  return "";
}

bool KeyCommaFree(const char* text) {
  if (!text) return true;
  std::string a = text, b = text;
  std::vector<KeyPar> pa(a.size() / 2 + 2), pb(b.size() / 2 + 2);
  const int na = KeySyntax(a.data(), pa.data(), static_cast<int>(pa.size()), kKeyLine);
  const int nb = KeySyntax(b.data(), pb.data(), static_cast<int>(pb.size()), kKeyDeviceString);
  if (na != nb) return false;
  for (int i = 0; i < na; ++i)
    if (std::strcmp(pa[i].key, pb[i].key) != 0 || std::strcmp(pa[i].value, pb[i].value) != 0) return false;
  return true;
}

bool KeyNameWritable(const char* key) {
  if (!key || !*key) return false;
  for (const char* p = key; *p; ++p)
    if (!KeyByte(*p, kKeyLine)) return false;
  return true;
}

namespace {

// Whether `value` reads back whole written in double quotes.
bool QuotedWritable(const char* value) {
  for (const char* p = value; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32 && c != '\t') return false;
    if (c != '"') continue;
    // Inside the written quotes, this quote must not close the value.
    const char* next = std::strchr(p + 1, '"');
    const char* end = next ? next : p + std::strlen(p);
    if (std::memchr(p + 1, '=', static_cast<size_t>(end - p - 1))) return false;
  }
  return true;
}

// Whether `value` reads back whole written bare, in every dialect.
bool BareWritable(const char* value) {
  if (!*value || *value == '"') return false;
  for (const char* p = value; *p; ++p)
    if (EndsValue(*p, kKeyLine)) return false;
  return true;
}

}  // namespace

bool KeyValueWritable(const char* value) { return !value || QuotedWritable(value) || BareWritable(value); }

bool KeyValueNeedsQuotes(const char* value) {
  if (!value || !*value) return true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p)
    if (*p <= 32 || *p >= 128 || *p == '"' || *p == '=' || *p == '&' || *p == ',' || *p == ';') return true;
  return false;
}

bool KeyAppend(std::string* out, const char* key, const char* value) {
  if (!out || !KeyNameWritable(key)) return false;
  if (!value) value = "";
  bool quote = KeyValueNeedsQuotes(value);
  // A quote an '=' follows ends a quoted value early: such a value is
  // written bare when it reads back so.
  if (quote && !QuotedWritable(value)) {
    if (!BareWritable(value)) return false;
    quote = false;
  }
  *out += key;
  *out += quote ? "=\"" : "=";
  *out += value;
  *out += quote ? "\" " : " ";
  return true;
}

bool KeyCombine(const KeyPar* pairs, std::string* out, const KeyPar** bad) {
  if (!out) return false;
  std::string text;
  for (const KeyPar* p = pairs; p && p->key; ++p) {
    if (!KeyAppend(&text, p->key, p->value)) {
      if (bad) *bad = p;
      return false;
    }
  }
  *out += text;
  return true;
}
