// ACTION 1: the configuration database written into a document, BLOB cells
// into side files beside it. ACTION 2: the configuration backed up under
// "Logs", then the tables a document names replaced by its rows.
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Clock.h"
#include "Cp1251.h"
#include "base/Log.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/TIMES.h"
#include "base/ZelXML.h"
#include "base/mem.h"
#include "db/CheckDBfull.h"
#include "db/ODBC.h"
#include "db/TsEngine.h"
#include "db/tesmoradb.h"
#include "main/MainTred.h"
#include "TsError.h"
#include "xml/TesmoraXML.h"
#include "xml/XmlRowForm.h"
#include "xml/XmlRowText.h"
#include "xml/XmlReads.h"

namespace {

// "<name>.files" and "BIN<col>_<key>.dat" of a side file. BINFILE: the
// file's bytes, stored packed as the kernel stores files; BINRAW: the
// cell's stored bytes themselves (a cell the kernel's packing would not
// give back equal).
constexpr const char kBinFile[] = "BINFILE('";
constexpr const char kBinRaw[] = "BINRAW('";
static_assert(sizeof kBinFile == sizeof kBinRaw + 1);

// A BLOB cell's reference, of either form.
bool IsBinFile(std::string_view field) {
  return field.compare(0, sizeof kBinFile - 1, kBinFile) == 0 || field.compare(0, sizeof kBinRaw - 1, kBinRaw) == 0;
}

std::string Now(const char* fmt) {
  char buf[128] = "";
  FormatTime(buf, fmt, static_cast<uint32_t>(ts::Now()));
  return buf;
}

// The BLOB cells of one save: side files named after column and row key.
class SideFiles {
 public:
  explicit SideFiles(const char* docPath) {
    if (!docPath) return;
    doc_ = SplitDocName(docPath);
    has_ = true;
  }
  // Writes the cell to its side file: its bytes unpacked when packing them
  // again gives the stored cell back, else the stored bytes; the reference.
  std::string Put(int col, const std::string& key, std::string_view stored) {
    if (!has_) throw TsError("BLOB cells are saved beside the answer document, and the answer is no file");
    if (!made_) {
      std::string side = doc_.Side();
      if (CreatePath(side.data()) != 0) TsThrow("can't create folder %s", side.c_str());
      made_ = true;
    }
    // Keys of several columns may repeat the first one: a later cell gets a
    // suffix that no made-safe key can spell.
    const std::string stem = "BIN" + std::to_string(col) + "_" + RowFileSafe(key);
    std::string file = stem + ".dat";
    for (int i = 2; !used_.insert(file).second; ++i) file = stem + "~" + std::to_string(i) + ".dat";
    const std::string path = doc_.Side() + "/" + file;
    mem packed, plain, again;
    MemInit(&packed);
    MemInit(&plain);
    MemInit(&again);
    char err[256] = "";
    if (!MemAdd(&packed, stored.data(), static_cast<uint32_t>(stored.size())))
      std::snprintf(err, sizeof err, "Memory allocation error");
    const bool packs = !err[0] && UnpackFile(&packed, &plain, err, sizeof err) &&
                       PackFile(&plain, &again, err, sizeof err) &&
                       std::string_view(MemPtr(&again), MemLen(&again)) == stored;
    err[0] = 0;
    mem* bytes = packs ? &plain : &packed;
    bool ok = MemLen(&packed) == stored.size();
    if (!ok) std::snprintf(err, sizeof err, "Memory allocation error");
    // Side files are their owner's only, as the document's rows are.
    if (ok && !MakePrivateFile(path)) {
      std::snprintf(err, sizeof err, "can't create %s: %s", path.c_str(), std::strerror(errno));
      ok = false;
    }
    if (ok && MemSave(bytes, path.c_str(), 0, 0) < 0) {
      std::snprintf(err, sizeof err, "%s", bytes->error ? bytes->error : "MemSave() error");
      ok = false;
    }
    MemFree(&packed);
    MemFree(&plain);
    MemFree(&again);
    if (!ok) TsThrow("%s", err);
    return std::string(packs ? kBinFile : kBinRaw) + doc_.name + ".files\\" + file + "')";
  }

 private:
  DocName doc_;
  bool has_ = false;
  bool made_ = false;
  std::set<std::string> used_;
};

void SaveTable(zelxml* out, xmlNodePtr section, const char* name, tesmora& db, SideFiles& side) {
  xmlNodePtr table = out->NodeCreate(section, "table", kXmlAlwaysNew);
  out->SetPropA(table, "name", name);
  db.Execute("SELECT * FROM %s", name);
  const std::vector<RowCol> cols = RowDescribe(db);
  for (size_t i = 0; i < cols.size(); ++i) RowColElement(out, table, static_cast<int>(i + 1), cols[i]);
  std::string row;
  while (db.Fetch() == 0) {
    row.clear();
    std::string key;  // the first column's text, for side-file names
    for (size_t i = 0; i < cols.size(); ++i) {
      const int col = static_cast<int>(i + 1);
      if (i) row += ',';
      if (RowIsBlob(cols[i].type)) {
        // An empty cell too: its side file is empty, and it is no NULL.
        const std::string_view bytes = RowBytes(db, col);
        if (bytes.data()) row += side.Put(col, key, bytes);
        continue;
      }
      const size_t at = row.size();
      RowCell(db, col, cols[i].type, row);
      if (i == 0) {
        const std::string_view text = RowBytes(db, col);
        key = !RowIsText(cols[i].type) ? row.substr(at)
              : text.empty()           ? std::string()
                                       : std::string(text.substr(0, strnlen(text.data(), text.size())));
      }
    }
    out->AddContent(out->NodeCreate(table, "row", kXmlAlwaysNew), row.c_str());
  }
}

// ---- load ----

// The INSERT of one row: its columns and values, and its BLOB cell.
struct RowPlan {
  std::string names;
  RowValues values;
  std::string blobCol, blobPath;
  bool blobRaw = false;  // stored as the side file holds it
  std::string unfit;     // the first value its column cannot take exactly
};

class CnfLoad {
 public:
  CnfLoad(zelxml* in, zelxml* out, XmlCallback cb, void* ctx, const std::string& inPath, xmlNodePtr log)
      : in_(in), out_(out), cb_(cb), ctx_(ctx), doc_(SplitDocName(inPath)), log_(log) {}

  int Run() {
    xmlNodePtr profile = XmlOne(in_->Root(), "profile");
    if (!profile) throw TsError("section 'profile' absent");
    xmlNodePtr section = XmlOne(profile, "TesmoraCNF");
    if (!section) throw TsError("section 'TesmoraCNF' absent");
    if (!zelxml::Children(section)) throw TsError("section 'TesmoraCNF' empty");
    const char* esc = zelxml::GetPropA(section, kRowEscAttr);
    escaped_ = esc && std::strcmp(esc, "1") == 0;
    RowRefuseTableTwice(in_, section, "XmlCnfNew()");

    db_.Open("TesmoraCNF");
    // Every row and its key are read before the first change (the backup
    // included): a document with a row that cannot be loaded changes nothing.
    if (const int refused = Check(section))
      TsThrow("XmlCnfNew(): %d row(s) refused, the configuration is unchanged", refused);
    const int result = Backup();
    // Columns the document adds come before the rows: some engines end an
    // open transaction at a change of a table's columns.
    for (xmlNodePtr t = zelxml::Children(section); t; t = zelxml::Next(t))
      if (XmlIs(t, "table") && !TableOf(t).empty()) Columns(t, true);
    // All tables or none: a row the database still refuses rolls back the
    // tables replaced before it.
    RowTransaction tx(db_);
    for (xmlNodePtr t = zelxml::Children(section); t; t = zelxml::Next(t))
      if (XmlIs(t, "table")) Table(t);
    tx.Commit();
    XmlJobChanged("configuration tables replaced: " + (loaded_.empty() ? std::string("none") : loaded_));
    out_->AddMessage(log_, "inf", "Загрузка конфигурации успешно завершена");
    db_.Close();
    return result;
  }

 private:
  // The current configuration into "<data path>/Logs/Конф <minute>/TesmoraCNF.xml",
  // in a folder of its own: a later load of the same minute takes
  // "Конф <minute> (2)", "(3)" ..., so that no backup is ever replaced. The
  // document and its side files are their owner's only (0600).
  int Backup() {
    std::string logs = std::string(DataPathVal) + "/Logs";
    if (CreatePath(logs.data()) != 0) TsThrow("can't save 'TesmoraCNF': can't create folder %s", logs.c_str());
    const std::string minute = Now("Конф %Y_%m_%d %H_%M");
    std::string name = minute;
    for (int i = 2; mkdir((logs + "/" + Cp1251ToUtf8(name)).c_str(), kDataDirMode) != 0; ++i) {
      const int err = errno;
      if (err != EEXIST || i > 999)
        TsThrow("can't save 'TesmoraCNF': can't create folder %s/%s: %s", logs.c_str(), Cp1251ToUtf8(name).c_str(),
                std::strerror(err));
      name = minute + " (" + std::to_string(i) + ")";
    }
    const std::string path = logs + "/" + Cp1251ToUtf8(name) + "/TesmoraCNF.xml";
    if (!MakePrivateFile(path)) TsThrow("can't save 'TesmoraCNF': can't create %s: %s", path.c_str(), std::strerror(errno));
    zelxml backup(path.c_str());
    backup.SetCP("CP1251");
    const int r = XmlCnfSave(&backup, "TesmoraCNF", cb_, nullptr, ctx_);
    if (r < 0) throw TsError("can't save 'TesmoraCNF'");
    if (!backup.Save()) TsThrow("can't save 'TesmoraCNF': %s", backup.Error());
    out_->AddMessage(log_, "inf", "XmlCnfNew(): the configuration before the load is saved in Logs/%s/TesmoraCNF.xml",
                     name.c_str());
    return r;
  }

  // The table a `table` element names, "" when the database has no such table.
  std::string TableOf(xmlNodePtr t) {
    const char* utf = zelxml::GetPropA(t, "name");
    if (!utf) throw TsError("table: property 'name' absent");
    table_ = in_->FromUTF8(utf);
    return IsSqlIdent(table_.c_str()) && TableExist(db_.Block(), table_.c_str()) ? table_ : "";
  }

  // Reads every table the load would fill as the load reads it; each row
  // that cannot be loaded, or whose key the table cannot take, goes to the
  // answer's log. The number refused.
  int Check(xmlNodePtr section) {
    int refused = 0;
    for (xmlNodePtr t = zelxml::Children(section); t; t = zelxml::Next(t)) {
      if (!XmlIs(t, "table") || TableOf(t).empty()) continue;
      Columns(t, false);
      // Rows by key (the table's own schema names the key columns), each
      // key with the number of the row that brought it.
      std::map<std::string, int> keys;
      int row = 0;
      for (xmlNodePtr n = zelxml::Children(t); n; n = zelxml::Next(n)) {
        if (XmlIs(n, "row")) {
          ++row;
          const std::string text = RowText(n);
          RowPlan plan;
          std::string why = Plan(text, &plan);
          std::string key;
          if (why.empty()) why = Key(text, &key);
          if (why.empty()) why = Misfit(text);
          if (why.empty()) why = DeviceStrings(text);
          if (why.empty()) why = plan.unfit;
          if (why.empty() && !key.empty()) {
            const auto [at, added] = keys.emplace(key, row);
            if (!added) why = "key " + key + " repeats row " + std::to_string(at->second);
          }
          if (!why.empty()) {
            ContentError(text, why);
            ++refused;
          }
        }
      }
    }
    return refused;
  }

  // Why a device or connection string of a row text would not read as the
  // driver reads it (a quote left open swallows the keys the kernel appends:
  // SERNUMB, NAME); "" when every one reads.
  std::string DeviceStrings(const std::string& text) const {
    std::vector<std::string_view> fields;
    if (!RowSplit(text, escaped_, &fields)) return "a quote is never closed";
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string value;
      if (!RowTextValue(fields[i], escaped_, &value)) continue;
      if (std::string why = RowDeviceStringFault(table_, cols_.Of(i), value); !why.empty()) return why;
    }
    return "";
  }

  // The key of a row text as "Col=value[,Col=value]" into *key (empty for a
  // table without a known key); why the table cannot take it, "" when it can.
  // Key columns are required; an integer key must be a whole decimal of 64
  // bits (the database would refuse or round anything else, or take a
  // missing one as a new number).
  std::string Key(const std::string& text, std::string* key) const {
    key->clear();
    const _coldef* schema = nullptr;
    for (const tblst* t = TblsTESMORACNF; t->name && !schema; ++t)
      if (strcasecmp(t->name, table_.c_str()) == 0) schema = t->cols;
    if (!schema) return "";
    std::vector<std::string_view> fields;
    if (!RowSplit(text, escaped_, &fields)) return "a quote is never closed";
    for (const _coldef* c = schema; c->name; ++c) {
      if (!(c->flags & kColKey)) continue;
      size_t i = 0;
      while (i < kRowMaxCols && strcasecmp(cols_.Of(i).c_str(), c->name) != 0) ++i;
      if (i == kRowMaxCols) return std::string("key column ") + c->name + " is missing";
      const std::string_view f = i < fields.size() ? fields[i] : std::string_view();
      if (f.empty()) return std::string("key ") + c->name + " has no value";
      std::string value;
      if (c->type == kColId) {
        int64_t n = 0;
        const std::string field(f);
        if (!XmlWholeNumber(field.c_str(), INT64_MIN, INT64_MAX, XmlNumForm::Dec, &n)) {
          const bool digits = field.find_first_not_of("+-0123456789") == std::string::npos;
          return std::string("key ") + c->name + (digits ? " is beyond 64 bits: " : " is no whole number: ") +
                 field.substr(0, 64);
        }
        value = std::to_string(n);
      } else if (!RowLiteral(f, escaped_, &value)) {
        return std::string("key ") + c->name + " is neither a quoted text nor a number";
      }
      *key += (key->empty() ? "" : ",") + std::string(c->name) + "=" + value;
    }
    return "";
  }

  void Table(xmlNodePtr t) {
    const bool known = !TableOf(t).empty();
    if (cb_) cb_(table_.c_str(), ctx_);
    if (!known) {
      FormatLog(0, "@1XmlCnfNew(): отсутствует таблица %s", table_.c_str());
      // Said in the answer too: the table was passed over.
      out_->AddMessage(log_, "warn", "XmlCnfNew(): отсутствует таблица %s", table_.c_str());
      return;
    }
    db_.Execute("DELETE FROM %s", table_.c_str());
    loaded_ += (loaded_.empty() ? "" : ", ") + table_;
    Columns(t, false);
    for (xmlNodePtr n = zelxml::Children(t); n; n = zelxml::Next(n))
      if (XmlIs(n, "row")) LoadRow(RowText(n));
  }

  // Records the columns the `col` elements of table element `t` name, all
  // of them before its first row is read; with `add`, adds those the table
  // lacks.
  void Columns(xmlNodePtr t, bool add) {
    cols_.Clear();
    form_.Start(table_, TblsTESMORACNF);
    for (xmlNodePtr n = zelxml::Children(t); n; n = zelxml::Next(n))
      if (XmlIs(n, "col")) Column(n, add);
    form_.Close();
  }

  // Why a row text does not fit its table's form (a field for every
  // column, each of its column's kind), "" when it does.
  std::string Misfit(const std::string& text) const {
    std::vector<std::string_view> fields;
    if (!RowSplit(text, escaped_, &fields)) return "a quote is never closed";
    return form_.Misfit(fields, escaped_, IsBinFile);
  }

  // Records the column a `col` element names; with `add`, adds it to the
  // table when the table lacks it.
  void Column(xmlNodePtr c, bool add) {
    const char* n = zelxml::GetPropA(c, "n");
    if (!n) throw TsError("table.col: property 'n' absent");
    const char* name = zelxml::GetPropA(c, "name");
    if (!name) throw TsError("table.col: property 'name' absent");
    const char* type = zelxml::GetPropA(c, "type");
    if (!type) throw TsError("table.col: property 'type' absent");
    const char* sz = zelxml::GetPropA(c, "sz");
    if (!sz) throw TsError("table.col: property 'sz' absent");
    cols_.Set(n, name);
    // Read whole also when the column is only named: a type or size that is
    // no number refuses the document before any table is touched.
    const int64_t code = XmlNumberProp(c, "type", 0, INT_MIN, INT_MAX);
    const int64_t size = XmlNumberProp(c, "sz", 0, INT_MIN, INT_MAX);
    form_.Add(XmlNumberProp(c, "n", 0, 1, kRowMaxCols), name, true, code);
    if (!add) return;
    std::string typeText;
    switch (code) {
      case 8:
        typeText = R8type;
        break;
      case 12: {
        // A size the source did not report still makes a usable column.
        typeText = "varchar(" + std::to_string(size > 0 ? size : 255) + ")";
        break;
      }
      case -4:
        typeText = BLOBtype;
        break;
      default:
        typeText = IDtype;
        break;
    }
    ColumnCheck(db_.Block(), table_.c_str(), name, typeText.c_str());
  }

  std::string RowText(xmlNodePtr r) {
    xmlChar* content = zelxml::GetContent(r);
    const bool none = !content || !*content;
    std::string text = none ? "" : in_->FromUTF8(reinterpret_cast<const char*>(content));
    xmlFree(content);
    if (none) throw TsError("table.row: content absent");
    return text;
  }

  void ContentError(const std::string& text, const std::string& why) {
    char msg[2048];
    // The row shows with its passwords masked, in the answer as in the log
    // (`why` names a value only masked).
    std::snprintf(msg, sizeof msg, "%s : ошибка в контенте %s (%s)", table_.c_str(), RowShown(text).c_str(),
                  why.c_str());
    out_->AddMessage(log_, "err", "%s", msg);
    FormatLog(0, "@1XmlCnfNew(): %s", msg);
  }

  // The side file a reference names, inside the document's side folder:
  // "<name>.files\BIN<col>_<key>.dat"; "" for any other name.
  std::string SideFile(std::string ref) const {
    for (char& c : ref)
      if (c == '\\') c = '/';
    const size_t slash = ref.find('/');
    if (slash == std::string::npos || ref.find('/', slash + 1) != std::string::npos) return "";
    const std::string dir = ref.substr(0, slash), file = ref.substr(slash + 1);
    if (dir.size() <= 6 || dir.compare(dir.size() - 6, 6, ".files") != 0) return "";
    if (file.size() < 9 || file.compare(0, 3, "BIN") != 0 || file.compare(file.size() - 4, 4, ".dat") != 0)
      return "";
    size_t i = 3;
    while (i < file.size() && file[i] >= '0' && file[i] <= '9') ++i;
    if (i == 3 || file[i] != '_') return "";
    for (const char c : file.substr(i + 1, file.size() - i - 5))
      if (!std::strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.%~", c)) return "";
    return doc_.folder + ref;
  }

  // The INSERT of a row text into *plan; why the row cannot be loaded, ""
  // when it can.
  std::string Plan(const std::string& text, RowPlan* plan) {
    std::vector<std::string_view> fields;
    if (!RowSplit(text, escaped_, &fields)) return "a quote is never closed";
    bool any = false;
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string_view f = fields[i];
      // An empty field: with escapes no value, bound as NULL; else the
      // column's default.
      if (f.empty() && (!escaped_ || cols_.Of(i).empty())) continue;
      const std::string field = std::to_string(i + 1);
      const std::string& name = cols_.Of(i);
      if (name.empty()) return "field " + field + " has no column";
      if (f.empty()) {
        plan->values.AddNull();
        plan->names += (plan->names.empty() ? "" : ",") + name;
        continue;
      }
      any = true;
      if (IsBinFile(f)) {
        const bool raw = f.compare(0, sizeof kBinRaw - 1, kBinRaw) == 0;
        const size_t at = raw ? sizeof kBinRaw - 1 : sizeof kBinFile - 1;
        const size_t end = f.find("')", at);
        if (end == std::string_view::npos || end + 2 != f.size()) return "field " + field + ": a broken BLOB reference";
        const std::string path = SideFile(std::string(f.substr(at, end - at)));
        if (path.empty()) return "field " + field + ": no side file of this document";
        // One BLOB a row: it travels as the INSERT's last value.
        if (!plan->blobCol.empty()) return "field " + field + ": a second BLOB cell";
        plan->blobCol = name;
        plan->blobPath = path;
        plan->blobRaw = raw;
        continue;
      }
      std::string why;
      const RowValues::Result fit = plan->values.Add(f, escaped_, targets_.Of(db_, table_, name), &why);
      if (fit == RowValues::kSyntax) return "field " + field + " " + why;
      if (fit == RowValues::kUnfit) {
        if (plan->unfit.empty()) plan->unfit = "field " + field + " (" + name + "): " + why;
        continue;
      }
      plan->names += (plan->names.empty() ? "" : ",") + name;
    }
    if (!any) return "no value";
    return "";
  }

  // A row the database refuses ends the load, naming the row.
  [[noreturn]] void Refused(const std::string& text, const std::string& error) const {
    TsThrow("%s : row %.1023s refused by the database (%s); the configuration is unchanged", table_.c_str(),
            RowShown(text).c_str(), RowShown(error).c_str());
  }

  void LoadRow(const std::string& text) {
    RowPlan plan;
    std::string why = Plan(text, &plan);
    if (why.empty()) why = plan.unfit;
    if (!why.empty()) TsThrow("%s : %s", table_.c_str(), why.c_str());
    std::string names = plan.names;
    if (!plan.blobCol.empty()) {
      std::string bytes, why;
      if (SideBytes(plan, &bytes, &why)) {
        names += (names.empty() ? "" : ",") + plan.blobCol;
        plan.values.AddBlob(std::move(bytes));
      } else {
        char msg[2048];
        std::snprintf(msg, sizeof msg, "XmlCnfNew(): Ошибка загрузки %s в таблицу %s%s%s", plan.blobPath.c_str(),
                      table_.c_str(), why.empty() ? "" : ": ", why.c_str());
        FormatLog(0, "@1%s", msg);
        if (cb_) cb_(msg, ctx_);
        out_->AddMessage(log_, "warn", "%s", msg);
        // The row without its cell, when it has other values.
        if (plan.names.empty()) return;
      }
    }
    std::string error;
    const std::string sql =
        "INSERT INTO " + table_ + " (" + names + ") VALUES (" + RowMarkers(plan.values.size()) + ")";
    if (!RowExecuteValues(db_, sql, plan.values, &error))
      Refused(text, error);
  }

  // The stored form of a row's BLOB cell: the side file's bytes, packed as
  // the kernel stores files unless the reference says they are stored as
  // they are. False (why in *why) when the file cannot be read or packed.
  static bool SideBytes(const RowPlan& plan, std::string* bytes, std::string* why) {
    mem file, packed;
    MemInit(&file);
    MemInit(&packed);
    char err[256] = "";
    bool ok = MemLoad(&file, plan.blobPath.c_str()) >= 0;
    if (ok && !plan.blobRaw) ok = PackFile(&file, &packed, err, sizeof err) != 0;
    const mem* m = plan.blobRaw ? &file : &packed;
    if (ok) bytes->assign(MemPtr(m) ? MemPtr(m) : "", MemLen(m));
    *why = err;
    MemFree(&file);
    MemFree(&packed);
    return ok;
  }

  zelxml* in_;
  zelxml* out_;
  XmlCallback cb_;
  void* ctx_;
  DocName doc_;
  xmlNodePtr log_;
  tesmora db_;
  std::string loaded_;  // the tables replaced, for what the job changed
  bool escaped_ = false;
  std::string table_;
  RowColumns cols_;
  RowForm form_;
  RowTargets targets_;  // the columns the rows go into
};

}  // namespace

int XmlCnfSave(zelxml* out, const char* dsn, XmlCallback, KeyPar*, void*) {
  xmlNodePtr profile = out->NodeCreate(out->Root(), "profile");
  xmlNodePtr log = out->NodeCreate(profile, "log");
  out->SetPropA(profile, "t", Now("%Y-%m-%dT%H:%M:%S").c_str());
  try {
    const char* name = RowDatabase(dsn);
    xmlNodePtr section = out->NodeCreate(profile, name, kXmlRenew);
    out->SetPropA(section, "src", ServerVal[0] ? ServerVal : "localhost");
    out->SetPropA(section, "sql", SQLtypeVal[0] ? SQLtypeVal : "ACCESS");
    out->SetPropA(section, kRowEscAttr, "1");
    SideFiles side(out->FilePath());
    tesmora db;
    db.Open(name);
    for (const tblst* t = TblsTESMORACNF; t->name; ++t) {
      out->AddMessage(log, "inf", "Обработка таблицы %s", t->name);
      SaveTable(out, section, t->name, db, side);
    }
    out->SetTimeProp(out->Root(), "modified", ts::Now());
    db.Close();
  } catch (const std::exception& e) {
    out->AddMessage(log, "err", "%s", e.what());
    return -1;
  }
  return 0;
}

int XmlCnfNew(zelxml* in, zelxml* out, XmlCallback cb, KeyPar*, void* context) {
  const std::string path = FullDocPath(in, 1023);
  if (path.empty()) {
    out->AddMessage(out->NodeCreate(out->Root(), "log"), "err", "XmlCnfNew(): the input document is no file");
    return -1;
  }
  xmlNodePtr log = out->NodeCreate(out->Root(), "log");
  int result;
  try {
    CnfLoad load(in, out, cb, context, path, log);
    result = load.Run();
  } catch (const std::exception& e) {
    out->AddMessage(log, "err", "%s", *e.what() ? e.what() : "Неизвестная ошибка");
    result = -1;
  } catch (...) {
    out->AddMessage(log, "err", "Неизвестная ошибка");
    result = -1;
  }
  RefreshCash(0);
  return result;
}
