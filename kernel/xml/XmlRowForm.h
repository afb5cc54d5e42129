// The form of a table's rows in a configuration document or dump, checked
// whole before a load changes anything: the columns the table's `col`
// elements name (numbered 1 to N, each once) and the kind of value each
// column takes. A row fits when it has one field for every column, no more
// and no fewer, and each field is empty (no value) or of its column's kind.
//
// Also the files of saves, backups and dumps: they hold every device string
// (passwords included), so they are made for their owner only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

struct tblst;

// What a column takes: a quoted text, a whole number, any decimal number,
// a BLOB reference, or (a column whose kind neither the database's tables
// nor the document tell) a quoted text or a number.
enum class RowKind { kAny, kText, kWhole, kNumber, kBlob };

class RowForm {
 public:
  // Starts the form of `table`; the columns of the built-in `schema` (the
  // tables of the database loaded into) give their own kinds.
  void Start(const std::string& table, const tblst* schema);
  // The column a `col` element names: its number (1 to 99), its name and
  // its SQL type code when the element has one (`hasType`). Throws TsError
  // for a number named twice.
  void Add(int64_t n, const std::string& name, bool hasType, int64_t type);
  // After the table's last `col`: throws TsError when the numbers do not
  // run from 1 without a gap.
  void Close() const;
  // Why the fields of a row do not fit the form, "" when they do.
  // `isReference` tells a BLOB reference of the document's own form.
  std::string Misfit(const std::vector<std::string_view>& fields, bool escaped,
                     bool (*isReference)(std::string_view)) const;

 private:
  struct Col {
    std::string name;
    RowKind kind = RowKind::kAny;
    bool named = false;
  };
  std::string table_;
  const tblst* schema_ = nullptr;
  std::vector<Col> cols_;
};

// Opens `path` for writing as a new empty file that only its owner may read
// and write (0600): a file or link standing at that name is removed first.
// NULL with errno on failure.
std::FILE* FopenPrivate(const std::string& path);
// Makes `path` an empty file of mode 0600 as FopenPrivate does; true when done.
bool MakePrivateFile(const std::string& path);
