#include "main/OidStr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/Atoms.h"
#include "Clock.h"
#include "cache/CurCashProcess.h"
#include "cache/GetOIdInfo.h"
#include "base/KernelInfo.h"
#include "base/Log.h"
#include "main/NewObj.h"
#include "db/ODBC.h"
#include "db/quvdb.h"
#include "KeyLine.h"
#include "base/Portable.h"
#include "cache/PostRing.h"
#include "main/SMsgProcess.h"
#include "base/Settings.h"
#include "base/mem.h"
#include "db/tesmoradb.h"
#include "drivers/ReadPointers.h"

namespace {

constexpr int kLineSize = 2048;
constexpr int kPairs = 64;
constexpr uint32_t kDayS = 86400;

uint32_t Now() { return static_cast<uint32_t>(ts::Now()); }

struct MemBufOwned {
  mem m;
  MemBufOwned() { MemInit(&m); }
  ~MemBufOwned() { MemFree(&m); }
  MemBufOwned(const MemBufOwned&) = delete;
  MemBufOwned& operator=(const MemBufOwned&) = delete;
};

struct Line {
  KeyPar pairs[kPairs];
  const char* Get(const char* key) const { return GetPar(pairs, key); }
  const char* Text(const char* key) const {
    const char* v = Get(key);
    return v ? v : "";
  }
  int Int(const char* key, int dflt = 0) const {
    const char* v = Get(key);
    return v ? std::atoi(v) : dflt;
  }
  uint32_t U32(const char* key, uint32_t dflt = 0) const {
    const char* v = Get(key);
    return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : dflt;
  }
};

int Affected(tesmora* db) {
  const _qodbc* q = db->Block();
  return q ? q->rowCount : 0;
}

// The name of a connection, "???" without a live entry.
std::string ConnName(uint32_t id) {
  CASH_LOCK(lock);
  cashcnf* c = id ? CashLive(kKindConn | id) : nullptr;
  const char* n = c ? StrCash(static_cast<int>(c->oName)) : nullptr;
  return c ? (n ? n : "") : "???";
}

// Type code of a device-type short name (built-in strings, part 2); 0 none.
int DevType(const Line& l) {
  const char* t = l.Get("TYPE");
  const tbstrings* s = t ? SeekStringsBySName(2, t) : nullptr;
  return s ? s->TextId : 0;
}

// 0 when the device could not be made or given the connection.
int NewDev(tesmora* cnf, uint32_t id, const char* serial, const Line& l) {
  const char* name = l.Get("NAME");
  uint32_t devId = 0;
  CheckDevice(cnf, kNewDevicesGroup, serial, name ? name : serial, &devId, DevType(l));
  uint32_t conn = 0;
  {
    CASH_LOCK(lock);
    cashcnf* d = devId ? CashLive(kKindDevice | devId) : nullptr;
    if (!d) return 0;
    conn = d->dev.ConnId;
  }
  if (conn == 0) {
    const int set = cnf->Execute("UPDATE TB_Devices SET ConnId=%d,TmModif=%u WHERE DevId=%d", static_cast<int>(id),
                                 Now(), static_cast<int>(devId));
    cnf->Flush();
    GetOIdInfo(cnf, devId | kKindDevice);
    return set ? 1 : 0;
  }
  char msg[1024];
  std::snprintf(msg, sizeof msg, "При опросе '%s' обнаружено устройство '%s', принадлежащее соединению '%s'",
                ConnName(id).c_str(), serial, ConnName(conn).c_str());
  Log(0, msg);
  MessageBox2("%s\n\rПроверьте конфигурацию!", msg);
  return 1;
}

void DefDev(tesmora* cnf, uint32_t id, const char* value, const Line& l) {
  const int type = DevType(l);
  const int devId = std::atoi(value);
  const char* newsn = l.Get("NEWSN");
  const char* sn = l.Get("SN");
  const char* name = l.Get("NAME");
  if (!newsn) return;
  const std::string lnew = SqlQuote(newsn);
  const std::string nameSet = name ? ",NAME=" + SqlQuote(name) : "";
  cnf->Execute("SELECT DevId FROM TB_Devices WHERE SerialNumb=%s", lnew.c_str());
  if (cnf->Fetch() == 0) {
    char msg[1024];
    std::snprintf(msg, sizeof msg, "Подключаемое устройство '%s' (соединение '%s') уже существует (SN='%s')",
                  sn ? sn : "???", ConnName(id).c_str(), newsn);
    Log(0, msg);
    MessageBox2(
        "%s\n\rРекомендуется удалить подключаемое устройство\n\r и и взамен его выполнить конфигурирование "
        "существующего устройства",
        msg);
  } else {
    cnf->Execute("UPDATE TB_Devices SET SerialNumb=%s,Type=%d,TmModif=%u%s WHERE DevId=%d", lnew.c_str(), type, Now(),
                 nameSet.c_str(), devId);
  }
  if (sn) {
    cnf->Execute("SELECT ObjId FROM TB_Objects WHERE Type=0 AND ShortName=%s", SqlQuote(sn).c_str());
    if (cnf->Fetch() == 0) {
      const int objId = cnf->GetInt(1);
      cnf->Execute("UPDATE TB_Objects SET ShortName=%s,TmModif=%u%s WHERE ObjId=%d", lnew.c_str(), Now(),
                   nameSet.c_str(), objId);
    }
  }
  cnf->Flush();
  GetOIdInfo(cnf, static_cast<uint32_t>(devId) | kKindDevice);
  GetOIdInfo(cnf, 0);
}

// 0 when the entry could not be written, said in the log (a device's event
// read from its meter is not dropped untold).
int DevLogs(tesmora* data, const char* value, const Line& l) {
  const uint32_t devId = DetectDevId(value, l.Get("SN"));
  if (devId == 0) return 1;
  const std::string text = SqlQuote(l.Text("TEXT"));
  const uint32_t tm = l.U32("TM");
  const int lev = l.Int("LEV"), code = l.Int("CODE");
  data->Open("Tesmora");
  if (data->Execute("UPDATE DevLogs SET Text=%s WHERE DevId=%u AND DT=%u AND Lev=%d AND Code=%d", text.c_str(), devId,
                    tm, lev, code) &&
      Affected(data) >= 1)
    return 1;
  if (data->Execute("INSERT INTO DevLogs(DevId,DT,Lev,Code,Text) VALUES(%u,%u,%d,%d,%s)", devId, tm, lev, code,
                    text.c_str()))
    return 1;
  FormatLogRepeats("DEVLOGS refused", devId, 7,
                   "@2DEVLOGS: запись журнала устройства %u (TM=%u, CODE=%d) не сохранена: %s", devId, tm, code,
                   data->Error());
  return 0;
}

// The file of a LOGS line inside the spool folder, with every symbolic link
// and ".." refused; "" when it lies elsewhere.
std::string SpoolFile(const char* name) {
  namespace fs = std::filesystem;
  char real[PATH_MAX];
  const std::string spool = LogsSpoolFolder();
  if (!name || !*name || !realpath(spool.c_str(), real)) return "";
  const std::string spoolReal = real;
  fs::path p(name);
  for (const auto& part : p)
    if (part == "..") return "";
  std::string rel;
  if (p.is_absolute()) {
    for (const std::string& base : {spool, spoolReal}) {
      if (p.string().rfind(base + "/", 0) == 0) {
        rel = p.string().substr(base.size() + 1);
        break;
      }
    }
    if (rel.empty()) return "";
  } else {
    rel = p.string();
  }
  const std::string candidate = (fs::path(spoolReal) / fs::path(rel).lexically_normal()).string();
  if (!realpath(candidate.c_str(), real) || candidate != real) return "";
  struct stat st;
  if (lstat(real, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return real;
}

// 0 when the file is refused.
int Logs(tesmora* data, const char* value, const Line& l) {
  const int devId = std::atoi(value);
  const uint32_t dt = l.U32("DT", Now());
  const int logtype = l.Int("LOGTYPE"), code = l.Int("CODE");
  const uint32_t store = l.U32("STORE", 30);
  const char* given = l.Get("LOGDATA") ? l.Get("LOGDATA") : "filename";
  const std::string file = SpoolFile(given);
  if (file.empty()) {
    FormatLog(2, "LOGS: file '%s' is not a file of %s, nothing stored", given, LogsSpoolFolder().c_str());
    return 0;
  }
  if (logtype == 0 && code > 0) {
    unlink(file.c_str());
    return 1;
  }
  data->Open("Tesmora");
  if (!data->Execute("INSERT INTO Logs(DevId,LogType,DT,ExCode,TmDel) VALUES(%d,%d,%u,%d,%u)", devId, logtype, dt,
                     code, Now() + store * kDayS)) {
    // Refused: a row of that key already there takes the file, else the
    // file stays where it is, said, and the line fails.
    const std::string why = data->Error();
    const bool there = data->Execute("SELECT COUNT(*) FROM Logs WHERE DevId=%d AND LogType=%d AND DT=%u", devId,
                                     logtype, dt) &&
                       data->Fetch() == 0 && data->GetInt(1) > 0;
    if (!there) {
      FormatLog(7, "@2LOGS: файл '%s' не сохранён в таблицу Logs (%s), он оставлен в папке", file.c_str(),
                why.c_str());
      return 0;
    }
  }
  char sql[160];
  std::snprintf(sql, sizeof sql, "UPDATE Logs SET LogData=? WHERE DevId=%d AND LogType=%d AND DT=%u", devId, logtype,
                dt);
  // The file is read here, never through a link put in its place meanwhile.
  MemBufOwned contents;
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool read = fd >= 0;
  if (read) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 || !MemAdd(&contents.m, buf, static_cast<uint32_t>(n))) {
        read = false;
        break;
      }
    }
    close(fd);
  }
  if (read && data->PutFile(sql, &contents.m)) {
    unlink(file.c_str());
    return 1;
  }
  // The row tells why it holds no file; the file stays in the folder, and
  // the line fails, said in the log.
  const std::string why = read ? data->Error() : std::strerror(errno);
  MemBufOwned note;
  MemPrintf(&note.m, "Ошибка записи файла '%s'\n%s\n", file.c_str(), why.c_str());
  data->PutFile(sql, &note.m);
  FormatLog(7, "@2LOGS: файл '%s' не сохранён в таблицу Logs (%s), он оставлен в папке", file.c_str(), why.c_str());
  return 0;
}

// 0 when the property could not be written, said in the log.
int Key(tesmora* cnf, char* value, Line& l) {
  int kind = 1;
  const char* key = value;
  if (char* dot = std::strchr(value, '.')) {
    *dot = 0;
    if (!std::strcmp(value, "SPS")) kind = 0;
    else if (!std::strcmp(value, "STANC")) kind = 2;
    key = dot + 1;
  }
  for (KeyPar* p = l.pairs; p->key; ++p)
    if (p->value) ChkStr(p->value);
  if (kind != 1) return 1;
  const uint32_t id = DetectDevId(l.Get("ID"), l.Get("SN")) + kKindDevice;
  const std::string val = SqlQuote(l.Text("VAL")), name = SqlQuote(l.Text("NAME")), k = SqlQuote(key);
  if (cnf->Execute("UPDATE TB_Prop SET PrpVal=%s, PrpName=%s  WHERE Id=%u AND PrpKey=%s", val.c_str(), name.c_str(),
                   id, k.c_str()) &&
      Affected(cnf) >= 1)
    return 1;
  if (cnf->Execute("INSERT INTO TB_Prop(Id,PrpVal,PrpName,PrpKey) VALUES(%u,%s,%s,%s)", id, val.c_str(), name.c_str(),
                   k.c_str()))
    return 1;
  FormatLogRepeats("KEY refused", id, 7, "@2KEY: свойство %s объекта %u не сохранено: %s", key, id, cnf->Error());
  return 0;
}

// "REOPENED=<device>": a session of the device opened with a re-opening of
// its walk kept. The line comes through the ring behind every value handed
// before the session opened, so a refusal of those (an earlier session's)
// is counted before it, and only a later refusal counts this session.
int Reopened(const char* value) {
  const uint32_t devId = static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) & kIdMask;
  std::string serial;
  {
    CASH_LOCK(lock);
    const cashcnf* d = devId ? CashLookup(kKindDevice | devId) : nullptr;
    if (!d) return 0;
    const char* sn = StrCash(static_cast<int>(d->dev.oSerial));
    serial = sn ? sn : "";
  }
  ReopenHanded(devId, serial);
  return 1;
}

// 0 when the parameter could not be made (a device that forbids new
// parameters refuses it on purpose: no failure).
int NewObj(tesmora* cnf, const char* value, const Line& l) {
  const uint32_t memInd = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
  std::string folder, name;
  const char* given = l.Get("NAME");
  if (given) {
    name = given;
    if (size_t at = name.find("//"); at != std::string::npos) {
      folder = name.substr(0, at);
      name = name.substr(at + 2);
    }
  }
  uint32_t devId = 0;
  const uint32_t oid = CheckParam(cnf, memInd, l.Get("DEVNAME"), l.Get("DEV"), given ? name.c_str() : nullptr,
                                  folder.c_str(), l.Get("UNIT"), l.Int("PERIOD"), l.Get("SNAME"), l.Int("TYPE", 1),
                                  &devId);
  if (!oid) return DevCreationForbidden(devId) ? 1 : 0;
  GetOIdInfo(cnf, oid);
  return 1;
}

// Carries out the command of a parsed line: the reply code.
int Carry(tesmora* data, tesmora* cnf, uint32_t id, Line& l) {
  char* key = l.pairs[0].key;
  char* value = l.pairs[0].value ? l.pairs[0].value : const_cast<char*>("");
  strupc(key);
  if (!std::strcmp(key, "NEWDEV")) return NewDev(cnf, id, value, l);
  else if (!std::strcmp(key, "QMSG")) MessageBox2("%s", value);
  else if (!std::strcmp(key, "VMSG")) {
    const uint32_t tid = l.U32("TID");
    if (!std::strcmp(value, "NULL")) _CloseMessage(tid);
    else _ViewMessage(value, tid);
  } else if (!std::strcmp(key, "SMSG")) {
    MsgAlarm(nullptr, l.U32("OID"), l.Int("EVT"), l.U32("TM"), value);
  } else if (!std::strcmp(key, "MODEM")) {
  } else if (!std::strcmp(key, "DEFDEV")) DefDev(cnf, id, value, l);
  else if (!std::strcmp(key, "TESMORA")) {
    data->Open("Tesmora");
    return data->Execute("%s", value);
  } else if (!std::strcmp(key, "TESMORACNF")) return cnf->Execute("%s", value);
  else if (!std::strcmp(key, "DEVLOGS")) return DevLogs(data, value, l);
  else if (!std::strcmp(key, "LOGS")) return Logs(data, value, l);
  else if (!std::strcmp(key, "KEY")) return Key(cnf, value, l);
  else if (!std::strcmp(key, "NEWOBJ")) return NewObj(cnf, value, l);
  else if (!std::strcmp(key, "REOPENED")) return Reopened(value);
  else if (!std::strcmp(key, "FLUSH")) {
    // What was posted before this line is in the data database when it answers 1.
    data->Open("Tesmora");
    Quv.SetDB(data->Block());
    if (!Quv.Save()) return 0;
    // Rows of the batch the database refuses are counted and re-open their
    // walks, as at the main thread's own flush.
    const bool flushed = CurCashFlushTrend(data);
    return flushed && data->Flush() ? 1 : 0;
  } else {
    DebugMsg("OIDSTR: неизвестная строка '%s'", key);
    return 0;
  }
  return 1;
}

}  // namespace

std::string EchoedCommandLineFault(const char* line) {
  // The keys the drivers and the import write on each line a poll's answer
  // carries, read by the main thread or passed over by it.
  struct Kind {
    const char* command;
    std::vector<const char*> keys;
  };
  static const Kind kKinds[] = {
      {"NEWDEV", {"NAME", "TYPE"}},
      {"DEFDEV", {"SN", "NEWSN", "TYPE", "NAME"}},
      {"NEWOBJ",
       {"DEV", "DEVID", "DEVNAME", "NAME", "SNAME", "PERIOD", "UNIT", "TYPE", "ARC", "CUR", "TM", "ATTR"}},
      {"DEVLOGS", {"SN", "LEV", "CODE", "TM", "TEXT"}},
      {"LOGS", {"DT", "LOGTYPE", "CODE", "STORE", "LOGDATA"}},
      {"KEY", {"SN", "ID", "VAL", "NAME", "TYPE"}},
  };
  if (!line) return "no line";
  std::string copy = line;
  Line l{};
  if (Syntax(copy.data(), l.pairs, kPairs) <= 0 || !l.pairs[0].key)
    return "it does not read as key=value pairs (a quote left open, a key without '=', a ';' or more than " +
           std::to_string(kPairs - 1) + " pairs)";
  if (!KeyCommaFree(line)) return "a ',' separates its pairs or stands in a value out of quotes";
  strupc(l.pairs[0].key);
  for (const Kind& k : kKinds) {
    if (std::strcmp(l.pairs[0].key, k.command) != 0) continue;
    const std::string fault = KeyLineFault(l.pairs, k.keys);
    return fault.empty() ? "" : std::string(k.command) + " line, " + fault;
  }
  return "only NEWDEV, DEFDEV, NEWOBJ, DEVLOGS, LOGS and KEY lines are taken";
}

std::string LogsSpoolFolder() { return std::string(DataPathVal) + "/Spool"; }

int PostCommandLine(uint32_t id, const char* line) {
  if (!line) return 0;
  const uint16_t atom = MyAddAtom(line);
  if (!atom) return 0;
  cashval v;
  v.lo = atom;
  v.hi = 0;
  if (CurCashPost2(kPostString | (id & kIdMask), static_cast<uint32_t>(ts::Now()), v, 0)) return 1;
  MyDeleteAtom(atom);
  return 0;
}

std::string LineQuoted(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out)
    if (c == '"') c = '\'';
  return out;
}

void OidStrProcess(tesmora* data, tesmora* cnf, const cashpost& post) {
  const uint16_t atom = static_cast<uint16_t>(post.value.lo & 0xFFFF);
  const bool wait = post.value.hi != 0;
  const uint32_t id = post.oid & kIdMask;
  char text[kLineSize] = "";
  int reply = 1;
  bool answer = wait;
  if (MyGetAtomName(atom, text, sizeof text) == 0) {
    DebugMsg("MyGetAtomName(0x%X) error %d", atom, errno);
    reply = 0;
    answer = true;
  } else if (AtomGivenUp(text)) {
    // Its poster stopped waiting before the line was taken: it is not
    // carried out, and its atom, held until now, is freed.
    DebugMsg("OIDSTR: строка атома 0x%X не выполнена: отправитель перестал ждать", atom);
    MyDeleteAtom(atom);
    return;
  } else {
    if (!wait) MyDeleteAtom(atom);
    for (char* p = text; *p; ++p)
      if (*p == '\'') *p = '|';
    std::string line = text;
    Line l{};
    // A line that does not read whole (a quote left open, a key without
    // '=', a ';') carries nothing out, not even the keys before the fault.
    if (Syntax(line.data(), l.pairs, kPairs) <= 0 || !l.pairs[0].key) {
      DebugMsg("OIDSTR '%s' error", text);
    } else {
      try {
        cnf->Open("TesmoraCNF");
        cnf->SetThrow(0);
        reply = Carry(data, cnf, id, l);
      } catch (const std::exception& e) {
        DebugMsg("OIDSTR '%s': %s", text, e.what());
        reply = 0;
      }
    }
  }
  if (answer) {
    char exitText[32];
    std::snprintf(exitText, sizeof exitText, "EXIT=%d", reply);
    // A poster that stopped waiting meanwhile has left the atom to be freed.
    MyAnswerAtom(atom, exitText);
  }
}
