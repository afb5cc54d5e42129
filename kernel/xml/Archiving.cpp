// ACTION 11: stored values older than a parameter's first retention period
// go into monthly archive files, files older than the second one into
// "Deleted" (removed three days later), and files whose month lies again
// inside the first period come back into the database.
#include "xml/Archiving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Clock.h"
#include "Cp1251.h"
#include "base/Log.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/TIMES.h"
#include "cache/CashQue.h"
#include "cache/PostRing.h"
#include "db/Add2Trend.h"
#include "db/tesmoradb.h"
#include "main/OidStr.h"
#include "base/ZelXML.h"

namespace {

// Seconds a file stays in "Deleted".
constexpr uint32_t kGrace = 259200;

std::string Folder() { return ArcPath; }
std::string DeletedFolder() { return Folder() + "/Deleted"; }

uint32_t Now() { return static_cast<uint32_t>(ts::Now()); }

// The month start that holds the day `days` days before the base time's day
// (and `extra` days more).
uint32_t MonthOf(uint32_t base, uint32_t days, int extra) {
  return ReduceSecond(ReduceSecond(base, PERIOD_DAY, -static_cast<int>(days) - extra), PERIOD_MONTH, 0);
}

struct Retention {
  uint32_t time1 = 0, time2 = 0;
};

bool ParamRetention(uint32_t oid, Retention* r) {
  CASH_LOCK(lock);
  cashcnf* e = CurCashGet(kKindParam, oid, 0);
  if (!e) return false;
  r->time1 = e->Time1;
  r->time2 = e->Time2;
  return true;
}

struct ArcFile {
  std::string name;
  uint32_t oid = 0;
  uint32_t month = 0;  // local start of the file's month
};

bool Digits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

// Reads an archive file name as "ARC%05u_%04d_%02d.XML" writes it: the object
// id in five digits, or in as many as it has beyond five.
bool ParseName(const std::string& name, uint32_t* oid, int* y, int* m) {
  if (name.compare(0, 3, "ARC") != 0) return false;
  size_t digits = 0;
  while (3 + digits < name.size() && std::isdigit(static_cast<unsigned char>(name[3 + digits]))) ++digits;
  if (digits < 5 || digits > 9 || (digits > 5 && name[3] == '0')) return false;
  const char* rest = name.c_str() + 3 + digits;  // "_yyyy_mm.XML"
  if (std::strlen(rest) != 12 || rest[0] != '_' || !Digits(rest + 1, 4) || rest[5] != '_' || !Digits(rest + 6, 2) ||
      std::strcmp(rest + 8, ".XML") != 0)
    return false;
  const unsigned long id = std::stoul(name.substr(3, digits));
  if (id > kIdMask) return false;
  *oid = static_cast<uint32_t>(id);
  *y = std::atoi(std::string(rest + 1, 4).c_str());
  *m = std::atoi(std::string(rest + 6, 2).c_str());
  return *m >= 1 && *m <= 12;
}

// The archive files of a folder, by name.
std::vector<ArcFile> List(const std::string& dir) {
  std::vector<ArcFile> out;
  std::error_code ec;
  for (const auto& de : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = de.path().filename().string();
    uint32_t oid = 0;
    int y = 0, m = 0;
    if (!ParseName(name, &oid, &y, &m)) continue;
    const uint32_t month = MakeSec(y, m, 1, 0, 0, 0);
    if (!month) continue;
    out.push_back({name, oid, month});
  }
  std::sort(out.begin(), out.end(), [](const ArcFile& a, const ArcFile& b) { return a.name < b.name; });
  return out;
}

// Archive files are closed to other accounts as the data path's files are:
// the mode they were made with (0666 less the umask) within kDataFileMode.
bool CloseToOthers(int fd, const struct stat& st) {
  const mode_t mode = st.st_mode & 07777 & kDataFileMode;
  return (st.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
}

// Writes the file's data to the disk, closed to other accounts; false when
// it is missing or empty.
bool Synced(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  const bool ok = fstat(fd, &st) == 0 && st.st_size > 0 && CloseToOthers(fd, st) && fsync(fd) == 0;
  close(fd);
  return ok;
}

// Writes a folder's entries to the disk, so that a rename into it stays.
bool FolderSynced(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// A rename that also stamps the file with the time it came: a rename keeps
// the old times, and "Deleted" counts from the move.
bool Move(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    FormatLog(6, "@1АРХИВАТОР: %s - %s", from.c_str(), std::strerror(errno));
    return false;
  }
  const struct timespec now[2] = {{static_cast<time_t>(Now()), 0}, {static_cast<time_t>(Now()), 0}};
  utimensat(AT_FDCWD, to.c_str(), now, 0);
  // A file an older version left open to all is closed on its way.
  if (const int fd = open(to.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0) CloseToOthers(fd, st);
    close(fd);
  }
  FolderSynced(std::filesystem::path(to).parent_path().string());
  return true;
}

// Text for an attribute value of the request.
std::string Escaped(const char* cp1251) {
  std::string out;
  for (char c : Cp1251ToUtf8(cp1251 ? cp1251 : "")) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Utc(uint32_t t) {
  char buf[128];
  FormatTimeGMT(buf, "%Y%m%dT%H%M%S", t);
  return buf;
}

std::string Month(uint32_t t) {
  char buf[128];
  FormatTime(buf, "%Y_%m", t);
  return buf;
}

struct StoredValue {
  uint32_t time;
  double value;
  uint32_t attr;
  bool operator==(const StoredValue& o) const {
    return time == o.time && attr == o.attr &&
           (value == o.value ? std::signbit(value) == std::signbit(o.value) : std::isnan(value) && std::isnan(o.value));
  }
};

// The stored values of oid in [from, to), in time order; false when they
// could not be read.
bool Values(tesmora* db, uint32_t oid, uint32_t from, uint32_t to, std::vector<StoredValue>* out) {
  out->clear();
  if (!db->Trend(oid, from, to, 0)) return false;
  while (db->Fetch() == 0)
    out->push_back({static_cast<uint32_t>(db->GetInt(1)), db->GetDouble(2), static_cast<uint32_t>(db->GetInt(3))});
  return true;
}

// Whether the import files every parameter of an archive file under `oid`
// (it finds them by serial number and memory index). When not, `other` names
// the first one that goes elsewhere. A file that cannot be read is left to
// the import, which says why.
bool ComesBackAs(const std::string& file, uint32_t oid, std::string* other) {
  try {
    zelxml doc(file.c_str(), zelxml::kAnyRoot);
    doc.ClearChanged();
    xmlNodePtr select = zelxml::FindChild(zelxml::FindChild(doc.Root(), "data"), "select");
    for (xmlNodePtr dev = zelxml::Children(select); dev; dev = zelxml::Next(dev)) {
      if (!XmlIs(dev, "device")) continue;
      const std::string serial = XmlSerial(&doc, dev);
      for (xmlNodePtr par = zelxml::Children(dev); par; par = zelxml::Next(par)) {
        uint32_t memInd = 0;
        if (!XmlIs(par, "par") || !XmlMemInd(zelxml::GetPropA(par, "memind"), &memInd)) continue;
        bool same = false;
        {
          CASH_LOCK(lock);
          const cashcnf* e = FindByMemInd(memInd, serial.c_str());
          same = e && (e->oid & kIdMask) == oid;
        }
        if (!same) {
          *other = "serialnumb='" + serial + "' memind=" + std::to_string(memInd);
          return false;
        }
      }
    }
  } catch (...) {
  }
  return true;
}

// Imports an archive file of oid's month [from, to) back into the database.
// Values the database holds for that month came after the file was written
// (a late value): they are the newer ones and are filed again behind the
// file's, so that they replace its values at the same times. Not negative
// once all is saved by the main thread. A file of another meter sets
// *refused: the job is to answer that it left the file.
int Restore(tesmora* db, uint32_t oid, uint32_t from, uint32_t to, const std::string& file, XmlCallback cb,
            void* context, bool* refused) {
  // A file of another meter (the object's meter was replaced since) would
  // bring its values back under another device and parameter.
  std::string other;
  if (!ComesBackAs(file, oid, &other)) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "АРХИВАТОР: %s - значения файла (%s) не относятся к объекту %u; файл и БД оставлены как есть",
                  std::filesystem::path(file).filename().c_str(), other.c_str(), oid);
    FormatLog(6, "@1%s", text);
    XmlJobFailure(cb, context, text);
    *refused = true;
    return -1;
  }
  std::vector<StoredValue> newer;
  if (!Values(db, oid, from, to, &newer)) return -1;
  int result = TesmoraXML2(3, file.c_str(), nullptr, cb, nullptr, context);
  // The bits that steer filing are no stored status; a stored value never
  // carries them.
  for (size_t i = 0; result >= 0 && i < newer.size(); ++i)
    if (ODBC_Add2Trend2(nullptr, oid, newer[i].time, newer[i].value, newer[i].attr & ~(kAttrNoTrend | kAttrDiscard)) !=
        1)
      result = -1;
  if (result >= 0 && Send2MainThread(nullptr, "FLUSH=1", 0, 1) != 1) result = -1;
  return result;
}

}  // namespace

int ArchivingXML(uint32_t base, XmlCallback cb, void* context) {
  std::string deleted = DeletedFolder();
  std::vector<char> path(deleted.begin(), deleted.end());
  path.push_back(0);
  CreatePath(path.data());
  CurCashQueInit();
  const uint32_t now = Now();
  tesmora db;  // opened for the first restore
  bool refused = false;

  for (const ArcFile& f : List(deleted)) {
    Retention r;
    if (!ParamRetention(f.oid, &r)) continue;
    const std::string file = deleted + "/" + f.name;
    if (f.month < MonthOf(base, r.time2, 0)) {
      struct stat st;
      if (stat(file.c_str(), &st) != 0) continue;
      const uint32_t came = static_cast<uint32_t>(st.st_mtime) / 86400 * 86400;
      if (now > came && now - came > kGrace && unlink(file.c_str()) == 0)
        XmlJobChanged(f.name + " removed from Deleted");
    } else if (Move(file, Folder() + "/" + f.name)) {
      FormatLog(6, "@0АРХИВАТОР: %s - возврат из папки удаления", f.name.c_str());
      XmlJobChanged(f.name + " back from Deleted");
    }
  }

  for (const ArcFile& f : List(Folder())) {
    Retention r;
    if (!ParamRetention(f.oid, &r)) continue;
    const std::string file = Folder() + "/" + f.name;
    if (f.month < MonthOf(base, r.time2, 0)) {
      if (Move(file, deleted + "/" + f.name)) {
        FormatLog(6, "@0АРХИВАТОР: %s - перенос в папку удаления", f.name.c_str());
        XmlJobChanged(f.name + " moved to Deleted");
      }
      continue;
    }
    if (f.month < MonthOf(base, r.time1, 0)) continue;
    // The file goes only once its values are saved by the main thread.
    if (!db.Block()) db.Open("Tesmora");
    const int result =
        Restore(&db, f.oid, f.month, ReduceSecond(f.month, PERIOD_MONTH, 1), file, cb, context, &refused);
    if (result < 0) {
      FormatLog(6, "@1АРХИВАТОР: %s - ошибка восстановления %d", f.name.c_str(), result);
      continue;
    }
    FormatLog(6, "@0АРХИВАТОР: %s - восстановление в основную БД", f.name.c_str());
    XmlJobChanged(f.name + " restored into the database");
    unlink(file.c_str());
  }
  return refused ? -1 : 1;
}

int Archiving(tesmora* db, cashcnf* par, uint32_t base, XmlCallback cb, void* context) {
  uint32_t oid = 0, memInd = 0, time1 = 0;
  std::string serial;
  {
    CASH_LOCK(lock);
    oid = par->oid & kIdMask;
    memInd = par->MemInd;
    time1 = par->Time1;
    const char* s = StrCash(static_cast<int>(par->oSerial));
    serial = s ? s : "";
  }
  db->Open("Tesmora");
  uint32_t end = MonthOf(base, time1, 1);
  uint32_t start = ReduceSecond(end, PERIOD_MONTH, -1);
  const std::string request =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><query><select><device serialnumb=\"" +
      Escaped(serial.c_str()) + "\"><par memind=\"" + std::to_string(memInd) +
      "\"/></device></select></query></tesmoraxml>";
  bool refused = false;
  while (end != 0 && start < end) {
    db->Execute("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=%u AND DT<%u", oid, end);
    const bool any = db->Fetch() == 0 && db->GetInt(1) > 0;
    if (!any) break;
    std::vector<StoredValue> exported;
    Values(db, oid, start, end, &exported);
    if (!exported.empty()) {
      const std::string month = Month(start);
      char name[64];
      std::snprintf(name, sizeof name, "ARC%05u_%s.XML", oid, month.c_str());
      const std::string file = Folder() + "/" + name;
      // The file holds [start, end); the delete covers the same range.
      const std::string keys = "FROM=" + Utc(start) + " TO=" + Utc(end - 1) + " FINFO=1";
      int result = 0;
      struct stat st;
      if (stat(file.c_str(), &st) == 0) {
        // The month was archived before and a late value came since: the
        // file's values go back into the database first, so that the new
        // file holds them all (they left the database with the first file).
        result = Restore(db, oid, start, end, file, cb, context, &refused);
        if (result >= 0) XmlJobChanged(std::string(name) + " restored into the database, to be written again");
      }
      // Written beside the file (under a name that is no archive's) and put
      // in its place only once whole.
      const std::string fresh = file + ".new";
      // The dispatcher fills date fields into an output name: a '%' of the
      // folder stands for itself.
      std::string output;
      for (char c : fresh) output += c == '%' ? std::string("%%") : std::string(1, c);
      // What the file holds: the month as it is before the export; the
      // values go only when the month is still just that after it.
      std::vector<StoredValue> after;
      if (result >= 0 && !Values(db, oid, start, end, &exported)) result = -1;
      if (result >= 0) result = TesmoraXML2(10, request.c_str(), output.c_str(), cb, keys.c_str(), context);
      if (result >= 0 &&
          (!Synced(fresh) || std::rename(fresh.c_str(), file.c_str()) != 0 || !FolderSynced(Folder())))
        result = -1;
      // Values posted before this are filed once FLUSH answers.
      const bool same = result >= 0 && Send2MainThread(nullptr, "FLUSH=1", 0, 1) == 1 &&
                        Values(db, oid, start, end, &after) && after == exported;
      if (result < 0) {
        unlink(fresh.c_str());
        FormatLog(6, "@1АРХИВАТОР: %s - ошибка генерации %d", name, result);
      } else if (!same) {
        FormatLog(6, "@0АРХИВАТОР: %s - значения месяца изменились во время выгрузки, они остаются в основной БД",
                  name);
      } else if (!ODBC_Delete(oid, start, end)) {
        FormatLog(6, "@1АРХИВАТОР: %s - ошибка генерации %d", name, -1);
      } else if (std::vector<StoredValue> left;
                 Send2MainThread(nullptr, "FLUSH=1", 0, 1) != 1 || !Values(db, oid, start, end, &left) ||
                 !left.empty()) {
        // The main thread carries the delete out: one the database refused
        // (or that still waits) leaves the month in the database, beside
        // its file, and the job fails saying so.
        FormatLog(6, "@1АРХИВАТОР: %s - удаление значений месяца из основной БД не подтверждено", name);
        XmlJobChanged(std::string(name) + " written; its values are still in the database");
        refused = true;
      } else {
        FormatLog(6, "@0АРХИВАТОР: %s - перенос из основной БД", name);
        XmlJobChanged(std::string(name) + " written, its values out of the database");
      }
    }
    end = start;
    start = ReduceSecond(end, PERIOD_MONTH, -1);
  }
  return refused ? -1 : 1;
}
