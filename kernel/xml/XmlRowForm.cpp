// The form of a table's rows in configuration documents and dumps.
#include "xml/XmlRowForm.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "TsError.h"
#include "db/CheckDBfull.h"
#include "xml/TesmoraXML.h"
#include "xml/XmlRowText.h"

namespace {

// The kind a column of the built-in tables takes.
RowKind SchemaKind(int type) {
  switch (type) {
    case kColBlob:
      return RowKind::kBlob;
    case kColR8:
      return RowKind::kNumber;
    case kColId:
      return RowKind::kWhole;
    default:
      return RowKind::kText;  // the literal types of the tables are texts
  }
}

// The kind an SQL type code of a `col` element names.
RowKind TypeKind(int64_t type) {
  // BLOB and text codes are asked through the helpers that RowCell also uses, so a dump and the
  // check of its rows agree on which codes are which.
  if (RowIsBlob(static_cast<int>(type))) return RowKind::kBlob;
  if (RowIsText(static_cast<int>(type))) return RowKind::kText;
  switch (type) {
    case 4:   // integer
    case 5:   // smallint
    case -5:  // bigint
    case -6:  // tinyint
    case -7:  // bit
      return RowKind::kWhole;
    case 2:  // numeric
    case 3:  // decimal
    case 6:  // float
    case 7:  // real
    case 8:  // double
      return RowKind::kNumber;
    default:
      // A code outside the lists, a date for example, leaves the column without a kind of its own,
      // and Misfit then lets its fields through unchecked.
      return RowKind::kAny;
  }
}

const char* KindText(RowKind kind) {
  switch (kind) {
    case RowKind::kText:
      return "no quoted text";
    case RowKind::kWhole:
      return "no whole number";
    case RowKind::kNumber:
      return "no number";
    case RowKind::kBlob:
      return "no BLOB reference";
    default:
      return "";
  }
}

}  // namespace

// Drops what an earlier table left, so one form can serve table after table. For a table the
// schema does not list, schema_ stays null and Add goes by the type codes of the document alone.
void RowForm::Start(const std::string& table, const tblst* schema) {
  table_ = table;
  schema_ = nullptr;
  cols_.clear();
  for (const tblst* t = schema; t && t->name; ++t)
    if (strcasecmp(t->name, table.c_str()) == 0) schema_ = t;
}

void RowForm::Add(int64_t n, const std::string& name, bool hasType, int64_t type) {
  // This must come before the resize: it bounds the memory a document can ask for and keeps n - 1
  // a valid index.
  if (n < 1 || n > kRowMaxCols) TsThrow("table.col: column number %lld is not a number from 1 to %d",
                                        static_cast<long long>(n), kRowMaxCols);
  // The `col` elements may come in any order. When column 3 comes first, slots 1 and 2 are made
  // with `named` false, and Close reports them unless they are filled later.
  if (cols_.size() < static_cast<size_t>(n)) cols_.resize(static_cast<size_t>(n));
  Col& c = cols_[static_cast<size_t>(n - 1)];
  if (c.named)
    TsThrow("%s: column %lld is named twice ('%s' and '%s')", table_.c_str(), static_cast<long long>(n),
            c.name.c_str(), name.c_str());
  c.named = true;
  c.name = name;
  c.kind = hasType ? TypeKind(type) : RowKind::kAny;
  for (const _coldef* d = schema_ ? schema_->cols : nullptr; d && d->name; ++d)
    if (strcasecmp(d->name, name.c_str()) == 0) {
      // The built-in table wins over the type code in the document, because the row goes into that
      // table's column.
      c.kind = SchemaKind(d->type);
      c.name = d->name;  // as the tables spell it
    }
}

void RowForm::Close() const {
  for (size_t i = 0; i < cols_.size(); ++i)
    if (!cols_[i].named)
      TsThrow("%s: no `col` names column %zu (the columns are numbered 1 to %zu)", table_.c_str(), i + 1,
              cols_.size());
}

// Reports the first fault only, the field count before the field values. It counts on Close having
// passed; otherwise a gap would be an unnamed column of kind kAny.
std::string RowForm::Misfit(const std::vector<std::string_view>& fields, bool escaped,
                            bool (*isReference)(std::string_view)) const {
  const size_t n = cols_.size();
  if (fields.size() > n) return "field " + std::to_string(n + 1) + " has no column";
  if (fields.size() < n) {
    // With 3 fields for 5 columns, `first` is 3, the index of the fourth column, so the text names
    // column 4 and adds that the ones after it have no field either.
    const size_t first = fields.size();
    return std::to_string(first) + " fields for " + std::to_string(n) + " columns: column " +
           std::to_string(first + 1) + " (" + cols_[first].name + ")" +
           (first + 1 < n ? " and the ones after it have no field" : " has no field");
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string_view f = fields[i];
    // Only a field of no characters is "no value". An empty text is written as two quotes, so it
    // goes on to the kind check.
    if (f.empty()) continue;  // no value
    const RowKind kind = cols_[i].kind;
    const bool reference = isReference(f);
    // The number readers take a C string, and a view into the row does not end at its field.
    const std::string field(f);
    bool fits = true;
    switch (kind) {
      case RowKind::kBlob:
        fits = reference;
        break;
      case RowKind::kText: {
        std::string text;
        // A reference is no text even if it is quoted. RowTextValue is run for its verdict, which
        // also covers malformed escapes; the text itself is dropped.
        fits = !reference && RowTextValue(f, escaped, &text);
        break;
      }
      case RowKind::kWhole: {
        int64_t whole = 0;
        fits = XmlWholeNumber(field.c_str(), INT64_MIN, INT64_MAX, XmlNumForm::Dec, &whole);
        break;
      }
      case RowKind::kNumber: {
        double number = 0;
        fits = XmlDecimalNumber(field.c_str(), &number);
        break;
      }
      case RowKind::kAny:
        break;
    }
    if (!fits)
      return "field " + std::to_string(i + 1) + " (" + cols_[i].name + ") is " + KindText(kind) + ": " +
             field.substr(0, 64);
  }
  return "";
}

std::FILE* FopenPrivate(const std::string& path) {
  // What stands at the name (an earlier file, a link) is replaced, never
  // written through.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return nullptr;
  // Should something appear at the name after the unlink, O_EXCL makes the open fail instead of
  // using it.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  if (fchmod(fd, 0600) != 0) {
    // close may set errno itself, so the cause is kept across it for the caller.
    const int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  std::FILE* f = fdopen(fd, "wb");
  // Until fdopen succeeds the descriptor is ours to close; afterwards fclose closes it along with
  // the stream.
  if (!f) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

bool MakePrivateFile(const std::string& path) {
  std::FILE* f = FopenPrivate(path);
  return f && std::fclose(f) == 0;
}
