// ACTION 4: a database dumped table by table: the document describes the
// columns, the rows go to one text file per table and the BLOB cells into
// numbered block files, all in the document's side folder. ACTION 13: such a
// dump loaded back.
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "base/Log.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/StrKey.h"
#include "base/ZelXML.h"
#include "base/mem.h"
#include "cache/CashQue.h"
#include "db/CheckDBfull.h"
#include "db/tesmoradb.h"
#include "main/MainTred.h"
#include "TsError.h"
#include "xml/TesmoraXML.h"
#include "xml/XmlRowForm.h"
#include "xml/XmlRowText.h"
#include "xml/XmlReads.h"

namespace {

__attribute__((format(printf, 3, 4))) void Tell(XmlCallback cb, void* ctx, const char* fmt, ...) {
  if (!cb) return;
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  cb(text, ctx);
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Block files "1", "2", … "A" … of one dump: BLOB cells one after the
// other, a file written out once it exceeds its limit and at the end of
// each table.
class Blocks {
 public:
  Blocks(std::string side, XmlCallback cb, void* ctx) : side_(std::move(side)), cb_(cb), ctx_(ctx) { MemInit(&buf_); }
  ~Blocks() { MemFree(&buf_); }
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

  // Adds a cell to the open block file (starting one when none is open); its reference.
  std::string Add(std::string_view bytes) {
    if (!open_) {
      char name[16];
      std::snprintf(name, sizeof name, "%X", ++number_);
      name_ = name;
      open_ = true;
      Tell(cb_, ctx_, "%s/%s", side_.c_str(), name_.c_str());
    }
    const uint32_t offset = MemLen(&buf_);
    if (!bytes.empty() && !MemAdd(&buf_, bytes.data(), static_cast<uint32_t>(bytes.size())))
      throw TsError("Memory allocation error");
    char ref[64];
    std::snprintf(ref, sizeof ref, "$%s:%X+%X", name_.c_str(), offset, static_cast<uint32_t>(bytes.size()));
    if (MemLen(&buf_) > (number_ < 0x1F4 ? 65535u : 1000000u)) Flush();
    return ref;
  }
  // Writes the open block file (its owner's only, as the rows files).
  void Flush() {
    if (!open_) return;
    open_ = false;
    const std::string path = side_ + "/" + name_;
    if (!MakePrivateFile(path)) TsThrow("Error while create %s: %s", path.c_str(), std::strerror(errno));
    if (MemSave(&buf_, path.c_str(), 0, 0) < 0) TsThrow("%s", buf_.error ? buf_.error : "MemSave() error");
    MemReset(&buf_);
  }

 private:
  std::string side_;
  XmlCallback cb_;
  void* ctx_;
  mem buf_;
  unsigned number_ = 0;
  std::string name_;
  bool open_ = false;
};

// The tables whose BLOB column is read apart, row by row.
struct BlockTable {
  const char* name;
  const char* select;  // the listed columns
  const char* block;   // the block of one row
  const char* column;  // the `col` of the block
};
const BlockTable kTrend2 = {"Trend2", "SELECT ObjId,DT,CNT,DT2MIN,DT2MAX,Par FROM Trend2",
                            "SELECT DataBlock FROM Trend2 WHERE (ObjId=%u) AND (DT=%u)", "DATABLOCK"};
const BlockTable kLogs = {"Logs", "SELECT DevId,DT,LogType,ExCode,TmDel FROM Logs",
                          "SELECT LogData FROM Logs WHERE (DevId=%u) AND (DT=%u) AND (LogType=%u)", "LogData"};

class Dump {
 public:
  Dump(zelxml* out, XmlCallback cb, void* ctx, KeyPar* keys) : out_(out), cb_(cb), ctx_(ctx), keys_(keys) {}

  void Run() {
    const char* dsnKey = GetPar(keys_, "DSN");
    const char* dsn = RowDatabase(dsnKey ? dsnKey : "TesmoraCNF");
    const char* ignore = GetPar(keys_, "IGNORE");
    const char* path = out_->FilePath();
    if (!path) throw TsError("a dump needs an answer file: its rows go beside it");
    side_ = SplitDocName(path).Side();
    if (CreatePath(side_.data()) != 0) TsThrow("can't create folder %s", side_.c_str());

    xmlNodePtr profile = out_->NodeCreate(out_->Root(), "profile");
    out_->SetPropA(profile, "src", ServerVal[0] ? ServerVal : "localhost");
    out_->SetPropA(profile, "sql", SQLtypeVal[0] ? SQLtypeVal : "ACCESS");
    dump_ = out_->NodeCreate(profile, "dbdump", kXmlAlwaysNew);
    out_->SetPropA(dump_, "dsn", dsn);
    out_->SetPropA(dump_, "usehex", 0);
    out_->SetPropA(dump_, kRowEscAttr, "1");

    for (tesmora* db : {&scan_, &block_}) {
      db->SetThrow(0);
      if (!db->Open(dsn)) throw TsError(db->Error());
    }
    const bool data = std::strcmp(dsn, "Tesmora") == 0;
    // The stored values the server took are written before their rows are read.
    if (data) CurCashSeeStored();
    Blocks blocks(side_, cb_, ctx_);
    for (const tblst* t = data ? TblsTESMORA : TblsTESMORACNF; t->name; ++t) {
      Tell(cb_, ctx_, "%s", t->name);
      if (ignore && strcasecmp(ignore, t->name) == 0) continue;
      const BlockTable* apart = nullptr;
      for (const BlockTable* b : {&kTrend2, &kLogs})
        if (data && std::strcmp(t->name, b->name) == 0) apart = b;
      Table(t->name, apart, blocks);
    }
    out_->SetTimeProp(out_->Root(), "modified", ts::Now());
  }

 private:
  void Table(const char* name, const BlockTable* apart, Blocks& blocks) {
    xmlNodePtr table = out_->NodeCreate(dump_, "table", kXmlAlwaysNew);
    out_->SetPropA(table, "name", name);
    xmlNodePtr tlog = out_->NodeCreate(table, "log");
    const std::string rowPath = side_ + "/" + name;
    out_->SetPropA(table, "ftable", rowPath.c_str());
    // The rows hold every device string, passwords included: the file is
    // its owner's only, as the configuration's backups are.
    File rows(FopenPrivate(rowPath));
    if (!rows) TsThrow("Error while create %s", rowPath.c_str());

    if (!(apart ? scan_.Execute("%s", apart->select) : scan_.Execute("SELECT * FROM %s", name)))
      throw TsError(scan_.Error());
    const std::vector<RowCol> cols = RowDescribe(scan_);
    for (size_t i = 0; i < cols.size(); ++i) RowColElement(out_, table, static_cast<int>(i + 1), cols[i]);
    if (apart) RowColElement(out_, table, static_cast<int>(cols.size() + 1), {apart->column, -4, 0});

    // `rows` states the lines the row file holds: a row whose block could
    // not be read is left out of both.
    int visited = 0, values = 0, skipped = 0, written = 0;
    std::string line;
    for (;;) {
      const int r = scan_.Fetch();
      if (r == 100) break;
      ++visited;
      if (r != 0) {
        char text[1200];
        std::snprintf(text, sizeof text, "Fetch() error '%s', экспорт таблицы будет прекращён", scan_.Error());
        Tell(cb_, ctx_, "%s", text);
        out_->AddMessage(tlog, "err", "%s", text);
        break;
      }
      line.clear();
      if (apart) {
        const int cnt = scan_.GetInt(3);
        values += cnt;
        const std::string_view block = Block(*apart);
        if (block.data() == nullptr) {
          skipped += apart == &kTrend2 ? cnt : 1;
          continue;
        }
        for (size_t i = 0; i < cols.size(); ++i) {
          RowCell(scan_, static_cast<int>(i + 1), cols[i].type, line);
          line += ',';
        }
        line += blocks.Add(block);
      } else {
        for (size_t i = 0; i < cols.size(); ++i) {
          const int col = static_cast<int>(i + 1);
          if (i) line += ',';
          if (!RowIsBlob(cols[i].type)) {
            RowCell(scan_, col, cols[i].type, line);
          } else if (const std::string_view bytes = RowBytes(scan_, col); bytes.data()) {
            line += blocks.Add(bytes);  // an empty cell too: "$N:offs+0" is no NULL
          }
        }
      }
      line += '\n';
      if (std::fwrite(line.data(), 1, line.size(), rows.get()) != line.size())
        TsThrow("Error while write %s", rowPath.c_str());
      ++written;
    }
    if (apart) {
      char text[128];
      if (apart == &kTrend2) std::snprintf(text, sizeof text, "Всего %d значений, в т.ч. пропущено %d", values, skipped);
      else std::snprintf(text, sizeof text, "Всего %d строк, в т.ч. пропущено %d", visited, skipped);
      Tell(cb_, ctx_, "%s", text);
      out_->AddMessage(tlog, "inf", "%s", text);
    }
    out_->SetPropA(table, "status", "OK");
    out_->SetPropA(table, "rows", written);
    if (std::fclose(rows.release()) != 0) TsThrow("Error while close %s", rowPath.c_str());
    blocks.Flush();
  }

  // The block of the current row, read on the second session; a null view
  // when it cannot be read.
  std::string_view Block(const BlockTable& t) {
    const auto a = static_cast<uint32_t>(scan_.GetInt(1)), b = static_cast<uint32_t>(scan_.GetInt(2));
    const bool ok = &t == &kTrend2 ? block_.Execute(t.block, a, b)
                                   : block_.Execute(t.block, a, b, static_cast<uint32_t>(scan_.GetInt(3)));
    if (!ok || block_.Fetch() != 0) return {};
    const std::string_view bytes = RowBytes(block_, 1);
    return bytes.data() ? bytes : std::string_view("", 0);
  }

  zelxml* out_;
  XmlCallback cb_;
  void* ctx_;
  KeyPar* keys_;
  xmlNodePtr dump_ = nullptr;
  std::string side_;
  tesmora scan_, block_;
};

// ---- update ----

bool HexNumber(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (const char c : s) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

class Update {
 public:
  Update(zelxml* in, zelxml* out, XmlCallback cb, void* ctx, const std::string& inPath, xmlNodePtr log)
      : in_(in), out_(out), cb_(cb), ctx_(ctx), side_(SplitDocName(inPath).Side()), log_(log) {
    MemInit(&bytes_);
  }
  ~Update() { MemFree(&bytes_); }
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  // Loads the dump: every table or none.
  void Run() {
    xmlNodePtr profile = XmlOne(in_->Root(), "profile");
    if (!profile) throw TsError("section 'profile' absent");
    xmlNodePtr dump = XmlOne(profile, "dbdump");
    if (!dump) throw TsError("section 'dbdump' absent");
    if (!zelxml::Children(dump)) throw TsError("section 'dbdump' empty");
    const char* dsn = zelxml::GetPropA(dump, "dsn");
    if (!dsn) throw TsError("dbdump: property 'dsn' absent");
    if (std::strlen(dsn) > 31) TsThrow("dbdump: 'dsn' longer than 31 characters");
    const char* name = RowDatabase(in_->FromUTF8(dsn));
    database_ = name;
    schema_ = std::strcmp(name, "Tesmora") == 0 ? TblsTESMORA : TblsTESMORACNF;
    const char* esc = zelxml::GetPropA(dump, kRowEscAttr);
    escaped_ = esc && std::strcmp(esc, "1") == 0;
    RowRefuseTableTwice(in_, dump, "XmlDBUpdate()");
    db_.SetThrow(0);
    if (!db_.Open(name)) throw TsError(db_.Error());
    // Every row is read before the first table is emptied: a dump with a row
    // that cannot be loaded changes nothing.
    if (const int refused = Check(dump))
      TsThrow("XmlDBUpdate(): %d row(s) refused, the database is unchanged", refused);
    // All tables or none: a row the database still refuses rolls back the
    // tables emptied and filled before it.
    RowTransaction tx(db_);
    for (xmlNodePtr t = zelxml::Children(dump); t; t = zelxml::Next(t))
      if (XmlIs(t, "table")) Table(t);
    tx.Commit();
    XmlJobChanged("tables loaded: " + (loaded_.empty() ? std::string("none") : loaded_));
    out_->AddMessage(log_, "inf", "Загрузка БД завершена (%d ошибок)", 0);
  }

  // The database the dump was loaded into: "TesmoraCNF" or "Tesmora".
  const char* Database() const { return database_; }

 private:
  // The INSERT of one row: columns, their values (the BLOB cell's bytes
  // among them once read) and the cell's reference.
  struct RowPlan {
    std::string names;
    RowValues values;
    std::string_view cell;
    std::string unfit;  // the first value its column cannot take exactly
  };

  // Reads the table's name, opens its row file (when it has one) and
  // reads its columns. A table the database lacks, or a rows file that is
  // not there, refuses the dump: nothing of it could be loaded.
  void Source(xmlNodePtr t, File* file) {
    const char* utf = zelxml::GetPropA(t, "name");
    if (!utf) throw TsError("table: property 'name' absent");
    table_ = in_->FromUTF8(utf);
    if (!IsSqlIdent(table_.c_str()) || !TableExist(db_.Block(), table_.c_str())) {
      FormatLog(0, "@1XmlDBUpdate(): отсутствует таблица %s", table_.c_str());
      TsThrow("XmlDBUpdate(): отсутствует таблица %.200s: nothing was loaded", table_.c_str());
    }
    file->reset();
    if (const char* ftable = zelxml::GetPropA(t, "ftable")) {
      // The row file lies in the side folder, whatever folder the dump was made in.
      std::string base = in_->FromUTF8(ftable);
      const size_t slash = base.find_last_of("/\\");
      if (slash != std::string::npos) base.erase(0, slash + 1);
      const size_t dot = base.rfind('.');
      if (dot != std::string::npos) base.erase(dot);
      const std::string path = side_ + "/" + base;
      if (!base.empty()) file->reset(std::fopen(path.c_str(), "rb"));
      if (!*file) {
        FormatLog(0, "@1XmlDBUpdate(): отсутствует файл %s", path.c_str());
        TsThrow("%s: the rows file %s is missing: nothing was loaded", table_.c_str(), path.c_str());
      }
    }
    // Every column is known before the first row is read.
    cols_.Clear();
    form_.Start(table_, schema_);
    for (xmlNodePtr c = zelxml::Children(t); c; c = zelxml::Next(c)) {
      if (!XmlIs(c, "col")) continue;
      const char* n = zelxml::GetPropA(c, "n");
      if (!n) throw TsError("table.col: property 'n' absent");
      const char* colName = zelxml::GetPropA(c, "name");
      if (!colName) throw TsError("table.col: property 'name' absent");
      cols_.Set(n, colName);
      const bool typed = zelxml::GetPropA(c, "type") != nullptr;
      form_.Add(XmlNumberProp(c, "n", 0, 1, kRowMaxCols), colName, typed,
                typed ? XmlNumberProp(c, "type", 0, INT_MIN, INT_MAX) : 0);
    }
    form_.Close();
  }

  // Hands each row text of the table to `row` while it answers true: the
  // lines of the row file, else the `r` elements.
  // The number of rows handed over (the lines of the file, each counted).
  template <typename F>
  int Rows(xmlNodePtr t, FILE* file, F row) {
    bool go = true;
    int count = 0;
    if (file) {
      std::rewind(file);
      char* buf = nullptr;
      size_t size = 0;
      // A row that ends the load throws out of the loop.
      const std::unique_ptr<char*, void (*)(char**)> release(&buf, [](char** b) { std::free(*b); });
      ssize_t len;
      cutShort_ = false;
      while (go && (len = getline(&buf, &size, file)) >= 0) {
        ++count;
        // The dump ends every row with its line end: a last line without
        // one is a row cut short.
        cutShort_ = buf[len - 1] != '\n';
        // A line ends at its first control character.
        size_t n = 0;
        while (n < static_cast<size_t>(len) && static_cast<unsigned char>(buf[n]) >= 0x20) ++n;
        if (n) go = row(std::string(buf, n));
      }
      return count;
    }
    for (xmlNodePtr r = zelxml::Children(t); go && r; r = zelxml::Next(r)) {
      if (!XmlIs(r, "r")) continue;
      ++count;
      xmlChar* content = zelxml::GetContent(r);
      const bool none = !content || !*content;
      const std::string text = none ? "" : in_->FromUTF8(reinterpret_cast<const char*>(content));
      xmlFree(content);
      if (none) throw TsError("table.row: content absent");
      go = row(text);
    }
    return count;
  }

  // The row total of a table for the progress texts (none at 0 or below).
  static int RowTotal(xmlNodePtr t) { return static_cast<int>(XmlNumberProp(t, "rows", 0, INT_MIN, INT_MAX)); }

  // Reads every table the update would fill as the update reads it; each
  // row that cannot be loaded goes to the answer's log. The number refused.
  // A table whose rows file is missing, or holds another number of rows
  // than the dump states (a dump cut short or added to), refuses the dump.
  int Check(xmlNodePtr dump) {
    int refused = 0;
    for (xmlNodePtr t = zelxml::Children(dump); t; t = zelxml::Next(t)) {
      File file;
      if (!XmlIs(t, "table")) continue;
      const int stated = RowTotal(t);
      const bool states = zelxml::GetPropA(t, "rows") != nullptr;
      Source(t, &file);
      const int found = Rows(t, file.get(), [&](const std::string& text) {
        RowPlan plan;
        std::string why = Plan(text, &plan, false);
        if (why.empty()) why = Misfit(text);
        if (why.empty()) why = plan.unfit;
        if (!why.empty()) {
          ContentError(text, why);
          ++refused;
        }
        return true;
      });
      if (states && found != stated)
        TsThrow("%s: %d rows in the %s, %d in the dump: nothing was loaded", table_.c_str(), found,
                file ? "file" : "document", stated);
      // A dump that states its rows wrote each with its line end (one
      // without `rows`, of another writer, may leave the last one open).
      if (states && file && cutShort_)
        TsThrow("%s: the rows file ends inside a row (its last line has no end): nothing was loaded", table_.c_str());
    }
    CloseBlock();
    return refused;
  }

  // Empties the table and fills it with its rows, inside the load's
  // transaction; a row that cannot be loaded ends the load.
  void Table(xmlNodePtr t) {
    total_ = RowTotal(t);
    File file;
    Source(t, &file);
    if (cb_) cb_(table_.c_str(), ctx_);
    if (!db_.Execute("DELETE FROM %s", table_.c_str())) throw TsError(db_.Error());
    count_ = 0;
    Rows(t, file.get(), [&](const std::string& text) {
      Row(text);
      return true;
    });
    CloseBlock();
    loaded_ += (loaded_.empty() ? "" : ", ") + table_ + " (" + std::to_string(count_) + " rows)";
  }

  // Why a row text does not fit its table's form (a field for every
  // column, each of its column's kind), "" when it does.
  std::string Misfit(const std::string& text) const {
    std::vector<std::string_view> fields;
    if (!RowSplit(text, escaped_, &fields)) return "a quote is never closed";
    return form_.Misfit(fields, escaped_, [](std::string_view f) { return !f.empty() && f[0] == '$'; });
  }

  void ContentError(const std::string& text, const std::string& why) {
    char msg[2048];
    // The row shows with its passwords masked, in the answer as in the log
    // (`why` names a value only masked).
    std::snprintf(msg, sizeof msg, "%s : ошибка в контенте %s (%s)", table_.c_str(), RowShown(text).c_str(),
                  why.c_str());
    out_->AddMessage(log_, "err", "%s", msg);
    FormatLog(0, "@1XmlDBUpdate(): %s", msg);
  }

  void CloseBlock() {
    block_.reset();
    blockName_.clear();
  }

  // Finds the cell a reference "$name:offs+len" names in its block file and,
  // with `read`, reads it into bytes_; why it cannot ("" when it can).
  std::string Cell(std::string_view f, bool read) {
    const size_t colon = f.find(':');
    const size_t plus = f.find('+', colon == std::string_view::npos ? f.size() : colon);
    uint32_t offset = 0, len = 0;
    std::string name;
    if (colon != std::string_view::npos && plus != std::string_view::npos) name = f.substr(1, colon - 1);
    uint32_t number = 0;
    char msg[2048] = "";
    if (name.empty() || !HexNumber(name, &number) || !HexNumber(f.substr(colon + 1, plus - colon - 1), &offset) ||
        !HexNumber(f.substr(plus + 1), &len)) {
      std::snprintf(msg, sizeof msg, "Ошибка в '$file:offs+len' : %.*s", static_cast<int>(f.size()), f.data());
      return msg;
    }
    const std::string path = side_ + "/" + name;
    if (name != blockName_) {
      CloseBlock();
      block_.reset(std::fopen(path.c_str(), "rb"));
      if (!block_) {
        std::snprintf(msg, sizeof msg, "fopen(%s) error %d", path.c_str(), errno);
        return msg;
      }
      blockName_ = name;
    }
    // The length is checked against the file before any room is taken for it.
    struct stat st;
    const uint64_t size = fstat(fileno(block_.get()), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (offset > size) {
      std::snprintf(msg, sizeof msg, "MemRead() : filelen(%llu) < offs(%u)", static_cast<unsigned long long>(size),
                    offset);
    } else if (uint64_t{offset} + len > size) {
      std::snprintf(msg, sizeof msg, "MemRead() : fread(%u) return %llu", len,
                    static_cast<unsigned long long>(size - offset));
    } else if (read) {
      MemReset(&bytes_);
      if (MemRead(&bytes_, block_.get(), static_cast<long>(offset), len) != static_cast<int>(len))
        std::snprintf(msg, sizeof msg, "%s", bytes_.error ? bytes_.error : "MemRead() error");
    }
    return msg;
  }

  // The INSERT of a row text into *plan, its BLOB cell found (and with
  // `read` read); why the row cannot be loaded, "" when it can.
  std::string Plan(const std::string& text, RowPlan* plan, bool read) {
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
      if (f[0] == '$') {
        // One BLOB a row.
        if (!plan->cell.empty()) return "field " + field + ": a second BLOB cell";
        if (std::string why = Cell(f, read); !why.empty()) return why;
        plan->cell = f;
        plan->values.AddBlob(read ? std::string(MemPtr(&bytes_) ? MemPtr(&bytes_) : "", MemLen(&bytes_)) : "");
      } else {
        std::string why;
        const RowValues::Result fit = plan->values.Add(f, escaped_, targets_.Of(db_, table_, name), &why);
        if (fit == RowValues::kSyntax) return "field " + field + " " + why;
        if (fit == RowValues::kUnfit) {
          if (plan->unfit.empty()) plan->unfit = "field " + field + " (" + name + "): " + why;
          continue;
        }
      }
      if (std::string text; RowTextValue(f, escaped_, &text))
        if (std::string why = RowDeviceStringFault(table_, name, text); !why.empty()) return why;
      plan->names += (plan->names.empty() ? "" : ",") + name;
    }
    if (!any) return "no value";
    return "";
  }

  // Loads one row; a row that cannot be loaded (a block file changed
  // since the check, a row the database refuses) ends the load, naming it.
  void Row(const std::string& text) {
    ++count_;
    if (count_ % 100 == 0 && total_ > 0) Tell(cb_, ctx_, "STATE=%02d%%", static_cast<int>(count_ * 100LL / total_));
    RowPlan plan;
    std::string why = Plan(text, &plan, true);
    if (why.empty()) why = plan.unfit;
    if (!why.empty())
      TsThrow("%s : row %.1023s cannot be loaded (%s); the database is unchanged", table_.c_str(),
              RowShown(text).c_str(), why.c_str());
    const std::string sql =
        "INSERT INTO " + table_ + " (" + plan.names + ") VALUES (" + RowMarkers(plan.values.size()) + ")";
    std::string error;
    if (!RowExecuteValues(db_, sql, plan.values, &error))
      TsThrow("%s : row %.1023s refused by the database (%s); the database is unchanged", table_.c_str(),
              RowShown(text).c_str(), RowShown(error).c_str());
  }

  zelxml* in_;
  zelxml* out_;
  XmlCallback cb_;
  void* ctx_;
  std::string side_;
  xmlNodePtr log_;
  tesmora db_;
  bool escaped_ = false;
  const char* database_ = "";
  const tblst* schema_ = nullptr;  // the built-in tables of the database
  std::string loaded_;             // the tables loaded, for what the job changed
  std::string table_;
  bool cutShort_ = false;  // the last line Rows() read from a file had no end
  int total_ = 0;
  int count_ = 0;
  RowColumns cols_;
  RowForm form_;
  RowTargets targets_;  // the columns the rows go into
  File block_;
  std::string blockName_;
  mem bytes_;
};

}  // namespace

int XmlDBDump(zelxml*, zelxml* out, XmlCallback cb, KeyPar* keys, void* context) {
  xmlNodePtr log = out->NodeCreate(out->Root(), "log");
  try {
    Dump dump(out, cb, context, keys);
    dump.Run();
  } catch (const std::exception& e) {
    out->AddMessage(log, "err", "%s", *e.what() ? e.what() : "Неизвестная ошибка");
    return -1;
  }
  return 1;
}

int XmlDBUpdate(zelxml* in, zelxml* out, XmlCallback cb, KeyPar*, void* context) {
  const std::string path = FullDocPath(in, 1023);
  if (path.empty()) {
    out->AddMessage(out->NodeCreate(out->Root(), "log"), "err", "XmlDBUpdate(): the input document is no file");
    return -1;
  }
  xmlNodePtr log = out->NodeCreate(out->Root(), "log");
  try {
    Update update(in, out, cb, context, path, log);
    update.Run();
    // The running server takes the loaded configuration, as after ACTION 2.
    if (std::strcmp(update.Database(), "TesmoraCNF") == 0) RefreshCash(0);
  } catch (const std::exception& e) {
    out->AddMessage(log, "err", "%s", *e.what() ? e.what() : "Неизвестная ошибка");
    return -1;
  }
  return 1;
}
