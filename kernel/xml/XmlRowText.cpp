// Row texts of configuration documents and database dumps.
#include "xml/XmlRowText.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KeyText.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "base/mem.h"
#include "xml/TesmoraXML.h"
#include "db/ODBC.h"
#include "db/SQLite3.h"
#include "db/TsEngine.h"
#include "db/tesmoradb.h"
#include "drivers/RunDLL.h"

// The folder keeps its final slash, so folder + name can be joined directly; a path without a
// slash has an empty folder. "/a/b/x.old.xml" gives "/a/b/" and "x.old".
DocName SplitDocName(const std::string& path) {
  DocName d;
  const size_t slash = path.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  d.folder = path.substr(0, start);
  std::string file = path.substr(start);
  const size_t dot = file.rfind('.');
  // Only the last extension goes. A dot in first place starts a hidden file's name and is no
  // extension, so ".conf" stays whole.
  d.name = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
  return d;
}

// A path longer than `max` comes back empty, never cut, since a cut path would name another file.
// A relative path is joined to the current folder as it stands, so the result depends on the
// folder at the time of the call.
std::string FullDocPath(const zelxml* doc, size_t max) {
  const char* path = doc ? doc->FilePath() : nullptr;
  if (!path || !*path) return "";
  std::string full = path;
  if (full[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return "";
    full = std::string(cwd) + "/" + full;
  }
  return full.size() > max ? "" : full;
}

// ---- writing ----

bool RowIsText(int type) {
  switch (type) {
    case 1:    // char
    case 12:   // varchar
    case -1:   // long varchar
    case -8:   // wide char
    case -9:   // wide varchar
    case -10:  // wide long varchar
      return true;
    default:
      return false;
  }
}

bool RowIsBlob(int type) { return type == -4 || type == -3 || type == -2; }

// The counterpart of Unescape: quotes and backslashes are doubled and control bytes become \xNN,
// so a quoted text never breaks its line. A text of a, quote, b, line feed is written as
// 'a''b\x0A'.
void RowQuote(std::string& row, std::string_view text) {
  row += '\'';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'') {
      row += "''";
    } else if (c == '\\') {
      row += "\\\\";
    } else if (u < 0x20 || u == 0x98) {  // 0x98: no letter of CP1251, lost on the way to UTF-8
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      row += esc;
    } else {
      row += c;
    }
  }
  row += '\'';
}

// Tells two empty results apart: a view whose data() is null means no value, while an empty view
// with a pointer means a value of no bytes. RowCell depends on this to write nothing for the one
// and '' for the other.
std::string_view RowBytes(tesmora& db, int col) {
  uint32_t len = 0;
  void* data = nullptr;
  if (ODBC_Locate(db.Block(), col, &len, &data) != 0 || !data) return {};
  return len ? std::string_view(static_cast<const char*>(data), len) : std::string_view("", 0);
}

namespace {

// A number cell of the pump widened back to `width` bytes (the pump drops
// trailing zero bytes).
template <typename T>
T Widened(std::string_view v) {
  // The zeroed buffer supplies the dropped bytes, the high ones on a little-endian machine: a
  // 4-byte 5 that arrives as the single byte 05 becomes 05 00 00 00 again. The min keeps a longer
  // cell from overrunning the buffer.
  unsigned char raw[sizeof(T)] = {};
  std::memcpy(raw, v.data(), std::min(v.size(), sizeof raw));
  T out;
  std::memcpy(&out, raw, sizeof out);
  return out;
}

template <typename T>
void AppendNumber(std::string& row, T v) {
  // to_chars ignores the locale, so the decimal sign is a point and never a comma, which would
  // split the field. 64 bytes hold the shortest form of any double.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  row.append(buf, r.ptr);
}

}  // namespace

// Appends one cell in the form the readers below take: texts quoted, numbers bare, nothing at all
// for no value. A numeric cell wider than its type allows leaves the switch by `break` and is
// written as GetString gives it.
void RowCell(tesmora& db, int col, int type, std::string& row) {
  const std::string_view v = RowBytes(db, col);
  if (!v.data()) return;  // no value
  if (RowIsText(type)) {  // an empty text as ''
    // The text ends at its first zero byte, or at the cell's length when it has none.
    RowQuote(row, v.substr(0, strnlen(v.data(), v.size())));
    return;
  }
  if (v.empty()) return;  // a number of no bytes: none
  switch (type) {
    case 2:
    case 3:
    case 4:
      // The 64-bit test comes first because dropped zero bytes make the length alone ambiguous: a
      // short cell would otherwise be taken for 32 bits.
      if (PumpIsInt64(type, static_cast<uint32_t>(v.size()))) AppendNumber(row, Widened<int64_t>(v));
      else if (v.size() <= 4) AppendNumber(row, Widened<int32_t>(v));
      else break;
      return;
    case -5:
      if (v.size() > 8) break;
      AppendNumber(row, Widened<int64_t>(v));
      return;
    case 5:
      if (v.size() > 2) break;
      AppendNumber(row, Widened<int16_t>(v));
      return;
    case 6:
    case 8:
      // Here the cell holds digits as characters, not the bytes of a double. They are checked
      // because they go into the row unquoted, where a comma or a quote would change its fields.
      if (PumpIsDecimal(8, static_cast<uint32_t>(v.size()))) {
        // A whole number no double holds, as the database keeps it.
        if (v.find_first_not_of("+-0123456789") != std::string_view::npos)
          TsThrow("column %d: '%.40s' is no number", col, std::string(v).c_str());
        row.append(v);
      } else {
        // The shortest text that reads back as the same double.
        AppendNumber(row, Widened<double>(v));
      }
      return;
    case 7:
      if (v.size() > 4) break;
      AppendNumber(row, Widened<float>(v));
      return;
    default:
      break;
  }
  row += db.GetString(col);
}

// Makes a file name part out of any text: "a b/c" becomes "a%20b%2Fc". The percent sign is encoded
// too, as %25, so two different texts never give the same name.
std::string RowFileSafe(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += c;
    } else {
      char hex[4];
      // Without the cast a byte from 0x80 up would be sign-extended where char is signed, and no
      // longer print as two digits. Percent, two digits and the end byte fill the 4 bytes exactly.
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

// ---- reading ----

bool RowSplit(std::string_view text, bool escaped, std::vector<std::string_view>* fields) {
  // The fields are views into `text`, quotes included and nothing decoded, so the row must outlive
  // them.
  fields->clear();
  const size_t n = text.size();
  size_t i = 0;
  for (;;) {
    // Each pass yields one field, empty or not: "1,,2" gives three, a comma at the end gives an
    // empty last one, and an empty row gives a single empty field.
    const size_t start = i;
    while (i < n && text[i] != ',') {
      if (text[i] != '\'') {
        ++i;
        continue;
      }
      size_t k = i + 1;
      for (;;) {
        k = text.find('\'', k);
        if (k == std::string_view::npos) return false;
        // Only the escaped form doubles its quotes. In the plain form the next quote ends the
        // text, even if another follows.
        if (escaped && k + 1 < n && text[k + 1] == '\'') {
          k += 2;
          continue;
        }
        break;
      }
      // Commas count again only after the closing quote. Bytes between that quote and the comma
      // stay in the field; in the escaped form Unescape refuses them.
      i = text.find(',', k + 1);
      if (i == std::string_view::npos) i = n;
      break;
    }
    fields->push_back(text.substr(start, i - start));
    if (i >= n) return true;
    ++i;
  }
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decimal numbers only: [+-]digits[.digits][e[+-]digits].
bool IsNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" are numbers while "."
  // and "+" are not.
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (!exp) return false;
  }
  return i == s.size();
}

// The text of an escaped quoted field; false when it is malformed.
bool Unescape(std::string_view f, std::string* out) {
  // Starts at index 1: the callers have already seen the opening quote.
  out->clear();
  for (size_t i = 1; i < f.size(); ++i) {
    const char c = f[i];
    if (c == '\'') {
      if (i + 1 < f.size() && f[i + 1] == '\'') {
        *out += '\'';
        ++i;
        continue;
      }
      // A quote that is not doubled closes the text and must be the last byte of the field.
      return i + 1 == f.size();
    }
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '\\') {
      *out += '\\';
      ++i;
      continue;
    }
    if (i + 3 >= f.size() || f[i + 1] != 'x') return false;
    const int hi = HexDigit(f[i + 2]), lo = HexDigit(f[i + 3]);
    // \x00 is refused because the text is handed on as a C string in places, SqlQuote for one,
    // where a zero byte would cut it short.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  // The field ran out before its closing quote.
  return false;
}

}  // namespace

std::string RowShown(const std::string& text) {
  // Each quoted text of the row is masked alone (the device-string keys, the
  // const char* form), so that a password's mask ends with its text and never
  // takes the fields after it; then the database keys (the std::string form).
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\'') {
      const size_t j = std::min(text.find('\'', i), text.size());
      out += MaskPasswords(text.substr(i, j - i).c_str());  // a device string alone has no quotes
      i = j;
      continue;
    }
    // Its end: the quote that is not doubled ('' is one quote; a '\' takes
    // the byte after it along). A text never closed runs to the end.
    size_t j = i + 1;
    while (j < text.size()) {
      if (text[j] == '\\' && j + 1 < text.size()) {
        j += 2;
        continue;
      }
      if (text[j] == '\'') {
        if (j + 1 < text.size() && text[j + 1] == '\'') {
          j += 2;
          continue;
        }
        break;
      }
      ++j;
    }
    out += '\'';
    out += MaskPasswords(text.substr(i + 1, std::min(j, text.size()) - i - 1).c_str());
    if (j < text.size()) out += '\'';
    i = j + 1;
  }
  return MaskPasswords(out);
}

// Looks only at the three device string columns and returns "" for others. KeySyntax gets a
// writable copy with an end byte; a negative result means the text does not read as pairs.
std::string RowDeviceStringFault(const std::string& table, const std::string& column, const std::string& text) {
  const bool devices = strcasecmp(table.c_str(), "TB_Devices") == 0;
  const bool connections = strcasecmp(table.c_str(), "TB_Connections") == 0;
  const bool device = (devices && (strcasecmp(column.c_str(), "ConnStr") == 0 ||
                                   strcasecmp(column.c_str(), "ConnStr2") == 0)) ||
                      (connections && strcasecmp(column.c_str(), "IniStr") == 0);
  if (!device) return "";
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back(0);
  // The room grows with the text: 10 characters make a copy of 11 bytes and 7 entries.
  std::vector<KeyPar> pairs(copy.size() / 2 + 2);
  if (KeySyntax(copy.data(), pairs.data(), static_cast<int>(pairs.size()), kKeyDeviceString) >= 0) return "";
  // The message quotes the text through RowShown, since device strings can carry passwords.
  return column + " '" + RowShown(text.substr(0, 255)) +
         "' does not read as key=value pairs (a quote left open, a key without '=' or a ';')";
}

bool RowTextValue(std::string_view field, bool escaped, std::string* text) {
  if (field.empty() || field[0] != '\'') return false;
  if (escaped) return Unescape(field, text);
  // A field of one quote is its own first and last character; without the size test the substr
  // length below would wrap around.
  if (field.size() < 2 || field.back() != '\'') return false;
  text->assign(field.substr(1, field.size() - 2));
  return text->find('\0') == std::string::npos;
}

// Turns a field into SQL text: a decimal number goes in as it stands, a text is decoded and quoted
// anew by SqlQuote. An empty field is refused, so the caller has to deal with "no value" first.
bool RowLiteral(std::string_view field, bool escaped, std::string* literal) {
  if (field.empty()) return false;
  if (field[0] != '\'') {
    if (!IsNumber(field)) return false;
    literal->assign(field);
    return true;
  }
  std::string text;
  if (escaped) {
    if (!Unescape(field, &text)) return false;
  } else {
    if (field.size() < 2 || field.back() != '\'') return false;
    text.assign(field.substr(1, field.size() - 2));
    if (text.find('\0') != std::string::npos) return false;
  }
  *literal = SqlQuote(text.c_str());
  return true;
}

void RowColumns::Set(const char* n, const char* name) {
  int64_t number = 0;
  if (!XmlWholeNumber(n, 1, kRowMaxCols, XmlNumForm::Dec, &number))
    TsThrow("table.col: column number '%s' is not a number from 1 to %d", n ? n : "", kRowMaxCols);
  if (!IsSqlIdent(name)) TsThrow("table.col: column name '%s' is not a plain identifier", name ? name : "");
  // Indexed by the column number itself, from 1; Of makes up for it.
  names[number] = name;
}

// `field` counts from 0 and the names from 1, so field 0 reads names[1]. Past the last column the
// static empty string is returned, which keeps the reference valid.
const std::string& RowColumns::Of(size_t field) const {
  static const std::string kNone;
  return field + 1 <= static_cast<size_t>(kRowMaxCols) ? names[field + 1] : kNone;
}

// ---- transactions ----

int RowExecute(tesmora& db, const std::string& sql, std::string* error) {
  _qodbc* q = db.Block();
  if (!q) {
    if (error) *error = "DSN not open";
    return 0;
  }
  if (ODBC_Execute(q, sql.c_str())) return 1;
  if (error) {
    char text[2048] = "";
    ODBC_GetError(reinterpret_cast<uintptr_t>(q), sizeof text, text);
    *error = text;
  }
  return 0;
}

// One marker for each value, for RowExecuteValues: 3 gives "?,?,?" and 0 gives an empty text.
std::string RowMarkers(size_t n) {
  std::string m;
  for (size_t i = 0; i < n; ++i) m += i ? ",?" : "?";
  return m;
}

int RowExecuteValues(tesmora& db, const std::string& sql, const RowValues& values, std::string* error) {
  _qodbc* q = db.Block();
  if (!q) {
    if (error) *error = "DSN not open";
    return 0;
  }
  if (ODBC_ExecuteValues(q, sql.c_str(), values.data(), static_cast<int>(values.size()))) return 1;
  if (error) {
    char text[2048] = "";
    ODBC_GetError(reinterpret_cast<uintptr_t>(q), sizeof text, text);
    *error = text;
  }
  return 0;
}

// ---- values of a row ----

namespace {

// Changes ASCII letters only, whatever the locale, so that both sides of a lookup in RowTargets
// get the same key.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// What SQLite makes of a declared column type (its affinity rules).
RowTarget SqliteTarget(const char* declared) {
  const std::string d = Upper(declared ? declared : "");
  RowTarget t;
  t.sqlite = true;
  // The order of the tests is SQLite's own and decides for names that match twice: "FLOATING
  // POINT" contains INT and so counts as an integer type.
  if (d.find("INT") != std::string::npos) t.kind = RowTarget::kInt;
  else if (d.find("CHAR") != std::string::npos || d.find("CLOB") != std::string::npos ||
           d.find("TEXT") != std::string::npos)
    t.kind = RowTarget::kText;
  else if (d.find("BLOB") != std::string::npos) t.kind = RowTarget::kBlob;
  else if (!d.empty()) t.kind = RowTarget::kReal;  // REAL, FLOAT, DOUBLE, NUMERIC and the rest
  return t;
}

// What an ODBC SQL type code holds.
RowTarget OdbcTarget(int type, int size) {
  RowTarget t;
  switch (type) {
    case 4:
      t.kind = RowTarget::kInt, t.bits = 32;
      break;
    case 5:
    case -6:
      // Tinyint shares the range of smallint. RowValues::Add derives the limits from the bits: 16
      // gives -32768 to 32767.
      t.kind = RowTarget::kInt, t.bits = 16;
      break;
    case -5:
      t.kind = RowTarget::kInt, t.bits = 64;
      break;
    case 6:
    case 8:
      t.kind = RowTarget::kReal;
      break;
    case 1:
    case 12:
      // A size of 0 means no limit to RowValues::Add, so an unknown length refuses nothing.
      t.kind = RowTarget::kText, t.size = size > 0 ? size : 0;
      break;
    case -1:
    case -8:
    case -9:
    case -10:
      t.kind = RowTarget::kText;
      break;
    case -2:
    case -3:
    case -4:
      t.kind = RowTarget::kBlob;
      break;
    default:
      break;  // NUMERIC, DECIMAL, REAL, dates: any value, as the database converts it
  }
  return t;
}

bool OnSqlite() { return Engine.File2DB == File2DB_sqlite; }

enum class Num { kNone, kWhole, kFraction, kTooBig };

// A decimal number read exactly: [+-]digits[.digits][(e|E)[+-]digits].
// kWhole with *whole set when it is an integer of 64 bits.
Num ExactNumber(std::string_view s, int64_t* whole) {
  // Gathers the significant digits and the place of the point as text, so no rounding through a
  // double can turn a fraction into a whole number or alter a long integer.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  int64_t point = 0;  // digits before the decimal point
  bool any = false, dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      // Leading zeros are not kept, but after the point each moves it left: "0.005" gives digits
      // "5" and point -2, that is 0.5 * 10^-2.
      if (digits.empty() && c == '0') {
        if (dot) --point;
        continue;
      }
      digits += c;
      if (!dot) ++point;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!any) return Num::kNone;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    // The exponent stops growing once it reaches 100000, so a long one cannot overflow; its
    // remaining digits are skipped after the test that there was at least one.
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && exp < 100000) exp = exp * 10 + (s[i++] - '0');
    if (i == start) return Num::kNone;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (eneg) exp = -exp;
  }
  if (i != s.size()) return Num::kNone;
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // Only zeros were seen, so the value is 0 whatever the exponent says.
  if (digits.empty()) {
    *whole = 0;
    return Num::kWhole;
  }
  // value = 0.digits * 10^(point + exp)
  const int64_t intDigits = point + exp;
  // Digits are left behind the point. "1.50e1" has digits "15", point 1 and exponent 1, so 2
  // integer digits: whole, 15. "1.5" has 1 integer digit for 2 digits: a fraction.
  if (intDigits < static_cast<int64_t>(digits.size())) return Num::kFraction;
  // INT64_MAX has 19 digits; the bound also keeps the loop short and v well inside 128 bits.
  if (intDigits > 19) return Num::kTooBig;
  // 128 bits hold 9223372036854775808 before the sign is applied, so the smallest 64-bit number is
  // read too.
  __int128 v = 0;
  for (int64_t k = 0; k < intDigits; ++k) v = v * 10 + (k < static_cast<int64_t>(digits.size()) ? digits[k] - '0' : 0);
  if (neg) v = -v;
  if (v < INT64_MIN || v > INT64_MAX) return Num::kTooBig;
  *whole = static_cast<int64_t>(v);
  return Num::kWhole;
}

// A plain integer text (what the writer writes for integers): [+-]digits.
bool IntegerForm(std::string_view s) {
  // Judges the spelling, not the value: "1e3" and "1.0" are whole to ExactNumber but have no
  // integer form.
  size_t i = s.size() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  return i < s.size() && s.find_first_not_of("0123456789", i) == std::string_view::npos;
}

// A double as from_chars reads it (the words inf and nan included); false
// for anything else or a finite text beyond the doubles (overflow, or a
// value that is not zero and rounds to zero).
bool ReadDouble(std::string_view s, double* d) {
  // from_chars takes no leading plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *d);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// The table is described once, at the first question about it, and kept under its upper-case name.
// A failed description is kept as well, as a table without columns, and each column of it then
// gets any_.
const RowTarget& RowTargets::Of(tesmora& db, const std::string& table, const std::string& column) {
  const std::string key = Upper(table);
  auto it = tables_.find(key);
  if (it == tables_.end()) {
    std::map<std::string, RowTarget> cols;
    _qodbc* q = db.Block();
    if (q && OnSqlite()) {
      std::vector<TsColInfo> info(256);
      const int n = Engine.GetTableInfo ? Engine.GetTableInfo(q, table.c_str(), info.data(), 256) : 0;
      for (int i = 0; i < n && i < 256; ++i) cols[Upper(info[i].column)] = SqliteTarget(info[i].type);
    } else if (q && IsSqlIdent(table.c_str())) {
      std::string error;
      // The condition is never true, so the query brings the columns' description and no rows.
      if (RowExecute(db, "SELECT * FROM " + table + " WHERE 1=0", &error)) {
        tesmora view(q);
        for (const RowCol& c : RowDescribe(view)) cols[Upper(c.name)] = OdbcTarget(c.type, c.size);
      }
    }
    it = tables_.emplace(key, std::move(cols)).first;
  }
  const auto c = it->second.find(Upper(column));
  return c != it->second.end() ? c->second : any_;
}

// Appends one value for the next marker of a statement, in the type its column holds. kSyntax
// means the field is malformed in itself, kUnfit that this column cannot hold it; in both cases
// `why` is set and values_ stays as it was.
RowValues::Result RowValues::Add(std::string_view field, bool escaped, const RowTarget& target, std::string* why) {
  const std::string shown(field.substr(0, 64));
  auto unfit = [why](std::string text) {
    *why = std::move(text);
    return kUnfit;
  };
  std::string text;
  const bool quoted = !field.empty() && field[0] == '\'';
  if (quoted) {
    if (!RowTextValue(field, escaped, &text)) {
      *why = "is neither a quoted text nor a number: " + shown;
      return kSyntax;
    }
  } else if (double d = 0; !IsNumber(field) && !((target.kind == RowTarget::kReal || target.kind == RowTarget::kAny) &&
                                                    ReadDouble(field, &d))) {
    *why = "is neither a quoted text nor a number: " + shown;
    return kSyntax;
  } else {
    text.assign(field);
  }
  TsValue v;
  switch (target.kind) {
    case RowTarget::kText:
    case RowTarget::kBlob:
      if (target.size > 0 && static_cast<int64_t>(text.size()) > target.size)
        return unfit("'" + shown + "' is longer than the column's " + std::to_string(target.size) + " characters");
      bytes_.push_back(std::move(text));
      v.kind = target.kind == RowTarget::kText ? TsValue::kText : TsValue::kBlob;
      // The value points at the bytes of the string in bytes_, so that string must neither move
      // nor go before the statement has run.
      v.data = bytes_.back().data();
      v.len = static_cast<uint32_t>(bytes_.back().size());
      break;
    case RowTarget::kInt: {
      int64_t n = 0;
      // The value counts and not its spelling: "1e3" and a quoted '1000' both go in as 1000, "1.5"
      // is refused.
      const Num r = ExactNumber(text, &n);
      if (r == Num::kNone) return unfit("'" + shown + "' is no number for an integer column");
      if (r == Num::kFraction) return unfit(shown + " is no whole number for an integer column");
      // For 32 bits the limit is 2147483647 and the lowest value -lim - 1. 64 bits are taken apart
      // because the shift would reach the sign bit.
      const int64_t lim = target.bits >= 64 ? INT64_MAX : (int64_t{1} << (target.bits - 1)) - 1;
      if (r == Num::kTooBig || n > lim || n < -lim - 1)
        return unfit(shown + " does not fit the column's " + std::to_string(target.bits) + " bits");
      v.kind = TsValue::kInt;
      v.i = n;
      break;
    }
    case RowTarget::kReal: {
      int64_t n = 0;
      if (IntegerForm(text)) {
        // A whole number is kept whole where the column can, else it must
        // be a double exactly.
        if (ExactNumber(text, &n) != Num::kWhole)
          return unfit(shown + " is beyond 64 bits and no double holds it exactly");
        // Off SQLite the number must survive the way to a double and back: 9007199254740993 (2^53
        // + 1) comes back as ...992 and is refused. Numbers near INT64_MAX round up to 2^63, which
        // does not fit the cast back, hence the bound tested first.
        const double d = static_cast<double>(n);
        if (target.sqlite) {
          v.kind = TsValue::kInt;
          v.i = n;
        } else if (d < 0x1p63 && static_cast<int64_t>(d) == n) {
          v.kind = TsValue::kReal;
          v.d = d;
        } else {
          return unfit(shown + " is held exactly by no double");
        }
        break;
      }
      double d = 0;
      if (!ReadDouble(text, &d)) return unfit("'" + shown + "' is no double (beyond its range, or no number)");
      if (std::isnan(d) && target.sqlite) return unfit("nan cannot be stored: SQLite keeps it as no value");
      v.kind = TsValue::kReal;
      v.d = d;
      break;
    }
    default: {
      // A column of another kind: a text as a text, a number as the
      // database converts it.
      int64_t n = 0;
      double d = 0;
      if (quoted) {
        bytes_.push_back(std::move(text));
        v.kind = TsValue::kText;
        v.data = bytes_.back().data();
        v.len = static_cast<uint32_t>(bytes_.back().size());
      } else if (IntegerForm(text) && ExactNumber(text, &n) == Num::kWhole) {
        v.kind = TsValue::kInt;
        v.i = n;
      } else if (ReadDouble(text, &d)) {
        v.kind = TsValue::kReal;
        v.d = d;
      } else {
        return unfit("'" + shown + "' is beyond the doubles");
      }
      break;
    }
  }
  values_.push_back(v);
  return kOk;
}

// Takes a place in the list like any other value; leaving it out would shift the later values to
// the wrong markers.
void RowValues::AddNull() { values_.push_back(TsValue{}); }

// The bytes are taken as they are, without decoding or a check against a column.
void RowValues::AddBlob(std::string bytes) {
  bytes_.push_back(std::move(bytes));
  TsValue v;
  v.kind = TsValue::kBlob;
  v.data = bytes_.back().data();
  v.len = static_cast<uint32_t>(bytes_.back().size());
  values_.push_back(v);
}

// Returns the name as spelled here, not the caller's pointer, so the result outlives `dsn`:
// "tesmora" gives "Tesmora". Any other name, or none, throws.
const char* RowDatabase(const char* dsn) {
  for (const char* name : {"TesmoraCNF", "Tesmora"})
    if (dsn && strcasecmp(dsn, name) == 0) return name;
  TsThrow("'%s' is not a database of this installation", dsn ? dsn : "");
}

std::vector<RowCol> RowDescribe(tesmora& db) {
  const int n = db.ColNumbers();
  std::vector<RowCol> cols(n > 0 ? n : 0);
  for (int i = 1; i <= n; ++i) {
    char name[64] = "";
    // Goes in as the size of the name buffer and comes back as the column's type code.
    uint32_t type = sizeof name;
    // A negative column number asks for the description of that column instead of its data.
    const int size = ODBC_GetData(db.Block(), -i, &type, name);
    cols[i - 1] = {name, static_cast<int>(type), size < 0 ? 0 : size};
  }
  return cols;
}

void RowColElement(zelxml* doc, xmlNodePtr table, int n, const RowCol& col) {
  xmlNodePtr c = doc->NodeCreate(table, "col", kXmlAlwaysNew);
  doc->SetPropA(c, "name", col.name.c_str());
  doc->SetPropA(c, "n", n);
  doc->SetPropA(c, "type", col.type);
  doc->SetPropA(c, "sz", col.size);
}

// On SQLite the transaction takes the write lock at once: one that read
// first would be refused the lock without a wait while another program
// writes.
RowTransaction::RowTransaction(tesmora& db) : db_(db) {
  open_ = Plain(Engine.File2DB == File2DB_sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
}

// Undoes the work when the scope is left without Commit, for instance by an exception.
RowTransaction::~RowTransaction() {
  if (open_) Plain("ROLLBACK");
}

void RowTransaction::Commit() {
  if (!open_) return;
  // Cleared before the attempt: a failed COMMIT is rolled back below, and the destructor, which
  // runs when the exception unwinds, must not do it again.
  open_ = false;
  std::string error;
  // The error text is fetched before the ROLLBACK, whose own outcome could replace it.
  if (!RowExecute(db_, "COMMIT", &error)) {
    Plain("ROLLBACK");
    TsThrow("COMMIT: %s", error.c_str());
  }
}

bool RowTransaction::Plain(const char* sql) { return RowExecute(db_, sql, nullptr) == 1; }

// Belongs before the first change of a load, as its message says that nothing was changed. Looks
// only at direct `table` children and compares without regard to letter case; a null section
// passes.
void RowRefuseTableTwice(zelxml* in, xmlNodePtr section, const char* who) {
  std::vector<std::string> seen;
  for (xmlNodePtr t = section ? section->children : nullptr; t; t = t->next) {
    if (!XmlIs(t, "table")) continue;
    const char* utf = zelxml::GetPropA(t, "name");
    if (!utf) throw TsError("table: property 'name' absent");
    const std::string name = in->FromUTF8(utf);
    for (const std::string& s : seen)
      if (strcasecmp(s.c_str(), name.c_str()) == 0)
        TsThrow("%s: table '%.200s' is named twice in the document: the job is refused, nothing was changed", who,
                name.c_str());
    seen.push_back(name);
  }
}
