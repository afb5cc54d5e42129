// Row texts of configuration documents and database dumps: a table row as
// its values joined by commas, texts in single quotes, BLOB cells as
// references to side files; and the way back to an INSERT statement.
//
// Quoted texts written here carry escapes (a quote doubled, a backslash
// doubled, a control character and 0x98, which CP1251 leaves without a
// letter, as \xHH), so that every text survives the
// split at commas and the cut of a row file at line ends. A section that
// holds such texts says so with the attribute kRowEscAttr="1"; texts of
// sections without it are read in the plain form: the characters between
// the field's first and last quote. In a section with the mark an empty
// text stands as '' and an empty field is no value (NULL), bound as such;
// without it an empty field leaves its column to the table's default.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/TsEngine.h"

class tesmora;
class zelxml;

constexpr const char* kRowEscAttr = "esc";
// Highest column number of a `col` element.
constexpr int kRowMaxCols = 99;

// ---- documents and their side folders ----

// Folder (with its trailing '/', or empty) and name without extension of a document path.
struct DocName {
  std::string folder;
  std::string name;
  // "<folder><name>.files": where the document's side files lie.
  std::string Side() const { return folder + name + ".files"; }
};
DocName SplitDocName(const std::string& path);
// The document's file as a full path of at most `max` characters; "" when
// the document has no file or the path is longer.
std::string FullDocPath(const zelxml* doc, size_t max);
// Refuses (TsError "<who>: table 'X' is named twice ...") a section whose
// `table` elements name one table twice, compared ignoring case as the
// databases compare table names: the second would empty what the first
// loaded. A `table` without `name` is refused as the load refuses it.
void RowRefuseTableTwice(zelxml* in, xmlNodePtr section, const char* who);

// ---- writing ----

// Whether a value of this SQL type is written as a quoted text / as a BLOB reference.
bool RowIsText(int type);
bool RowIsBlob(int type);
// Appends `text` in single quotes with escapes.
void RowQuote(std::string& row, std::string_view text);
// The value of column `col` of the fetched row as it stands in a row text:
// a quoted text ('' for an empty one), a number or nothing (no value), exact: integers of 64
// bits, any double as the shortest text that reads back as the same
// double. Not for BLOB columns.
void RowCell(tesmora& db, int col, int type, std::string& row);
// The bytes of column `col` of the fetched row, in place: a view without
// data for no value (NULL), an empty view with data for an empty text or BLOB.
std::string_view RowBytes(tesmora& db, int col);
// A text usable inside a file name: letters, digits, '-', '_' and '.' kept,
// every other byte as %XX.
std::string RowFileSafe(std::string_view text);

// ---- reading ----

// Splits a row text at the commas outside quoted runs (a quote opens a run
// that ends at the next quote, or with escapes at the next quote that is
// not doubled; the field then runs on to the next comma). False when a run
// is never closed.
bool RowSplit(std::string_view text, bool escaped, std::vector<std::string_view>* fields);
// The text a quoted field holds (not for SQL). False when the field is no
// quoted text.
bool RowTextValue(std::string_view field, bool escaped, std::string* text);
// Why `text`, the value of column `column` of table `table`, would not read
// as a device string on its own (TB_Devices ConnStr and ConnStr2,
// TB_Connections IniStr, names in any case): a quote left open, a key
// without '=' or a ';' (a quote left open would swallow the keys the kernel
// appends to it). "" when it reads, or when the column holds no device
// string; the text names the column and the value.
std::string RowDeviceStringFault(const std::string& table, const std::string& column, const std::string& text);
// A row's text, or a part of it, as a message or log shows it: the values
// of password keys (a device string's PASSW..., a connection string's PWD
// and PASSWORD) and the installation's database passwords masked.
std::string RowShown(const std::string& text);
// The SQL literal of a field: a quoted text (quotes doubled for the
// statement) or a decimal number. False when the field is neither.
bool RowLiteral(std::string_view field, bool escaped, std::string* literal);

// What a column of a table takes, as far as a value must fit it exactly.
struct RowTarget {
  enum Kind { kAny, kInt, kReal, kText, kBlob } kind = kAny;
  int bits = 64;      // of an integer column
  bool sqlite = false;  // a real column of SQLite keeps whole numbers as 64-bit integers
  int64_t size = 0;   // characters of a char or varchar column; 0: no limit
};

// The columns of the tables a load fills, as the database describes them;
// a column the table lacks (a load may add it) takes any value.
class RowTargets {
 public:
  const RowTarget& Of(tesmora& db, const std::string& table, const std::string& column);

 private:
  std::map<std::string, std::map<std::string, RowTarget>> tables_;
  RowTarget any_;
};

// The values of one row, bound to the `?` markers of its statement in order.
class RowValues {
 public:
  // Adds a field of the row as the value for a column that takes `target`.
  // kSyntax: the field is neither a quoted text nor a number; kUnfit: the
  // column cannot take its value exactly. *why says so (and nothing is added).
  enum Result { kOk, kSyntax, kUnfit };
  Result Add(std::string_view field, bool escaped, const RowTarget& target, std::string* why);
  // Adds BLOB bytes (kept here).
  void AddBlob(std::string bytes);
  // Adds no value (NULL): an empty field of a section with escapes.
  void AddNull();
  size_t size() const { return values_.size(); }
  const TsValue* data() const { return values_.data(); }

 private:
  std::vector<TsValue> values_;
  std::deque<std::string> bytes_;  // texts and BLOBs the values point at
};

// The column names of a table as its `col` elements give them (numbers 1 to
// 99, plain identifiers).
struct RowColumns {
  std::string names[kRowMaxCols + 1];
  void Clear() {
    for (std::string& n : names) n.clear();
  }
  // Records `name` as column `n`; throws TsError when the number or the name is not allowed.
  void Set(const char* n, const char* name);
  // Name of the column of field i (from 0); "" when the document named none.
  const std::string& Of(size_t field) const;
};

// Statements of one table replaced inside one transaction where the engine
// allows it: begun when made, Commit at the end; a table left without
// Commit is rolled back.
class RowTransaction {
 public:
  explicit RowTransaction(tesmora& db);
  ~RowTransaction();
  RowTransaction(const RowTransaction&) = delete;
  RowTransaction& operator=(const RowTransaction&) = delete;
  // Throws TsError when the commit fails.
  void Commit();

 private:
  bool Plain(const char* sql);
  tesmora& db_;
  bool open_ = false;
};

// Runs one statement of any length on the session's block: 1, or 0 with the
// block's error text in *error.
int RowExecute(tesmora& db, const std::string& sql, std::string* error);
// Runs one statement whose `?` markers take `values` in order: 1, or 0 with
// the block's error text in *error.
int RowExecuteValues(tesmora& db, const std::string& sql, const RowValues& values, std::string* error);
// "?,?,…": the markers of `n` values.
std::string RowMarkers(size_t n);

// The installation's database that `dsn` names (any letter case):
// "TesmoraCNF" or "Tesmora"; throws TsError for any other name.
const char* RowDatabase(const char* dsn);

// One column of the current result and its `col` element.
struct RowCol {
  std::string name;
  int type = 0;
  int size = 0;
};
std::vector<RowCol> RowDescribe(tesmora& db);
void RowColElement(zelxml* doc, xmlNodePtr table, int n, const RowCol& col);
