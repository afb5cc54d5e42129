// Row texts of configuration documents and database dumps.
#include "xml/XmlRowText.h"

#include <strings.h>
#include <unistd.h>

#include <charconv>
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

DocName SplitDocName(const std::string& path) {
  DocName d;
  const size_t slash = path.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  d.folder = path.substr(0, start);
  std::string file = path.substr(start);
  const size_t dot = file.rfind('.');
  d.name = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
  return d;
}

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

void RowQuote(std::string& row, std::string_view text) {
  row += '\'';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'') {
      row += "''";
    } else if (c == '\\') {
      row += "\\\\";
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      row += esc;
    } else {
      row += c;
    }
  }
  row += '\'';
}

std::string_view RowBytes(tesmora& db, int col) {
  uint32_t len = 0;
  void* data = nullptr;
  if (ODBC_Locate(db.Block(), col, &len, &data) != 0 || !data) return {};
  return std::string_view(static_cast<const char*>(data), len);
}

void RowCell(tesmora& db, int col, int type, std::string& row) {
  const std::string_view v = RowBytes(db, col);
  if (v.empty()) return;  // no value
  if (RowIsText(type)) {
    RowQuote(row, v.substr(0, strnlen(v.data(), v.size())));
    return;
  }
  if (type == 4 && v.size() == 4) {
    int32_t n;
    std::memcpy(&n, v.data(), 4);
    row += std::to_string(n);
    return;
  }
  if (type == 8 && v.size() == 8) {
    // The shortest text that reads back as the same double.
    double d;
    std::memcpy(&d, v.data(), 8);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    row.append(buf, r.ptr);
    return;
  }
  row += db.GetString(col);
}

std::string RowFileSafe(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

// ---- reading ----

bool RowSplit(std::string_view text, bool escaped, std::vector<std::string_view>* fields) {
  fields->clear();
  const size_t n = text.size();
  size_t i = 0;
  for (;;) {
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
        if (escaped && k + 1 < n && text[k + 1] == '\'') {
          k += 2;
          continue;
        }
        break;
      }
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
  out->clear();
  for (size_t i = 1; i < f.size(); ++i) {
    const char c = f[i];
    if (c == '\'') {
      if (i + 1 < f.size() && f[i + 1] == '\'') {
        *out += '\'';
        ++i;
        continue;
      }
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
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  return false;
}

}  // namespace

std::string RowShown(const std::string& text) {
  // The device-string keys first (the const char* form), then the database
  // ones (the std::string form).
  return MaskPasswords(std::string(MaskPasswords(text.c_str())));
}

std::string RowDeviceStringFault(const std::string& table, const std::string& column, const std::string& text) {
  const bool devices = strcasecmp(table.c_str(), "TB_Devices") == 0;
  const bool connections = strcasecmp(table.c_str(), "TB_Connections") == 0;
  const bool device = (devices && (strcasecmp(column.c_str(), "ConnStr") == 0 ||
                                   strcasecmp(column.c_str(), "ConnStr2") == 0)) ||
                      (connections && strcasecmp(column.c_str(), "IniStr") == 0);
  if (!device) return "";
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back(0);
  std::vector<KeyPar> pairs(copy.size() / 2 + 2);
  if (KeySyntax(copy.data(), pairs.data(), static_cast<int>(pairs.size()), kKeyDeviceString) >= 0) return "";
  return column + " '" + RowShown(text.substr(0, 255)) +
         "' does not read as key=value pairs (a quote left open, a key without '=' or a ';')";
}

bool RowTextValue(std::string_view field, bool escaped, std::string* text) {
  if (field.empty() || field[0] != '\'') return false;
  if (escaped) return Unescape(field, text);
  if (field.size() < 2 || field.back() != '\'') return false;
  text->assign(field.substr(1, field.size() - 2));
  return text->find('\0') == std::string::npos;
}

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
  names[number] = name;
}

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

int RowExecuteBlob(tesmora& db, std::string sql, const void* bytes, uint32_t len, std::string* error) {
  _qodbc* q = db.Block();
  if (!q) {
    if (error) *error = "DSN not open";
    return 0;
  }
  mem m;
  MemInit(&m);
  int r = -1;
  // Names as ODBC_Execute spells them (upper case outside quotes).
  Sql2Upper(sql);
  if (len && !MemAdd(&m, bytes, len)) SetError(q, -1, "Memory allocation error");
  else if (Engine.ConnectDatabase(q, q->dsn)) r = Engine.File2DB(q, sql.c_str(), &m);
  MemFree(&m);
  if (r == 0) return 1;
  if (error) {
    char text[2048] = "";
    ODBC_GetError(reinterpret_cast<uintptr_t>(q), sizeof text, text);
    *error = text;
  }
  return 0;
}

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
    uint32_t type = sizeof name;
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

RowTransaction::~RowTransaction() {
  if (open_) Plain("ROLLBACK");
}

void RowTransaction::Commit() {
  if (!open_) return;
  open_ = false;
  std::string error;
  if (!RowExecute(db_, "COMMIT", &error)) {
    Plain("ROLLBACK");
    TsThrow("COMMIT: %s", error.c_str());
  }
}

bool RowTransaction::Plain(const char* sql) { return RowExecute(db_, sql, nullptr) == 1; }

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
