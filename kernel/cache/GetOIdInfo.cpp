/*
 * Fills the shared cache with configuration objects read from the TesmoraCNF database and answers
 * current-value reads from it. GetOIdInfo holds the cache lock while Load drops the old entries,
 * runs the query of the kind and hands its rows to a loader per kind; devices and ports also get
 * registry nodes. Parameters hang in a chain that starts at their device, so loading either side
 * links them anew. Reads pass through ReadCurrent under the same lock, unless the session has a
 * link, when a Host hook answers. InstallCurrentReads must run before the session layer and the
 * block store use these functions.
 */
#include "cache/GetOIdInfo.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "db/AggFunc.h"
#include "cache/CashQue.h"
#include "Clock.h"
#include "base/Log.h"
#include "cache/Notif.h"
#include "db/ODBC.h"
#include "base/Portable.h"
#include "Process.h"
#include "base/Registry.h"
#include "base/Settings.h"
#include "base/Tesmora.h"
#include "TsError.h"
#include "cache/hrConfig.h"
#include "db/quvdb.h"
#include "db/tesmoradb.h"

namespace {

// The loaders fetch columns by position, counted from 1, so a column added or moved here or in the
// queries below shifts the numbers in the matching loader and in branchCol.
constexpr const char* SqlOBJ =
    "SELECT ObjId,MemInd,TB_Objects.DevId,Period,TB_Objects.Type,Calc,CalcId,Koeff,Formula,SerialNumb, "
    "ReactAlrm,ReactWarn,ReactNorm,Min1,Min2,Max1,Max2,ShortName,TB_Objects.Name,EnableReact,Time1,Time2,"
    "DisableTrend,DimId, TB_Objects.Parent,TmFrom,CountLim,DcPoint,EnCarry,HiCount,FillF,FillVal FROM "
    "TB_Objects,TB_Devices";
constexpr const char* SqlDEV =
    "SELECT DevId,Type,ConnId,SerialNumb,ConnStr,Name,ConnId2,ConnStr2,ReactOFF,ReactON,LQlim0,EnableAuto, "
    "IsActive,TmFrom,IsBranch,Flags FROM TB_Devices";
constexpr const char* SqlCON = "SELECT ConnId,ModId,Dll,IniStr,Name,IsBranch FROM TB_Connections";
constexpr const char* SqlMOD =
    "SELECT ModId,Port,Speed,Flow,Frame,Mode,UsageType,InitStr,LogFile,Name,Lim1,Lim2,IsBranch FROM TB_Modems";
constexpr const char* SqlRPT = "SELECT RepId,Name FROM TB_Reports";
constexpr const char* SqlJOB = "SELECT DispId,Name,IsBranch FROM TB_Sheduler";
constexpr const char* SqlDIM = "SELECT DimId,Name,IsBranch,Code,LongName FROM TB_Dim";

// Both patterns take the SELECT text as their first argument; `one` takes the object id as its
// second. Load passes over rows that hold 1 in branchCol.
struct KindQuery {
  const char* sql;
  const char* all;
  const char* one;
  int branchCol;  // column of IsBranch; 0 none
};

// The top four bits of kind pick the row: 0x50000000 gives 5, the reports. Index 4 has no query
// and yields NULL, as does 8 and above. Parameters of type 0 are left out of a full load, yet a
// load by id takes them.
const KindQuery* QueryOf(uint32_t kind) {
  static const KindQuery q[8] = {
      {SqlOBJ, "%s WHERE TB_Objects.DevId=TB_Devices.DevId AND TB_Objects.Type<>0",
       "%s WHERE TB_Objects.DevId=TB_Devices.DevId AND ObjId=%d", 0},
      {SqlDEV, "%s WHERE DevId>0", "%s WHERE DevId=%d", 15},
      {SqlCON, "%s WHERE ConnId>0", "%s WHERE ConnId=%d", 6},
      {SqlMOD, "%s WHERE ModId>0", "%s WHERE ModId=%d", 13},
      {nullptr, nullptr, nullptr, 0},
      {SqlRPT, "%s WHERE RepId>0", "%s WHERE RepId=%d", 0},
      {SqlJOB, "%s WHERE DispId>0", "%s WHERE DispId=%d", 3},
      {SqlDIM, "%s WHERE DimId>0", "%s WHERE DimId=%d", 3},
  };
  const uint32_t k = kind >> 28;
  return k < 8 && q[k].sql ? &q[k] : nullptr;
}

uint32_t U(tesmora* db, int col) { return static_cast<uint32_t>(db->GetInt(col)); }

void Str(uint32_t* field, const char* text) {
  // Empty text is stored as no string. A text that cannot be stored is logged and the rest of the
  // row still loads.
  if (!LetString(field, text && *text ? text : nullptr)) DebugMsg("GetOIdInfo(): text not stored: '%.64s'", text);
}

// A serial number as one level of a registry path.
std::string RegKeyName(const char* serial) {
  // '%' separates the levels of a registry path, so a serial such as "12%7" becomes "12_7" and
  // stays one level.
  std::string k = serial ? serial : "";
  for (char& c : k)
    if (c == '%') c = '_';
  return k;
}

// Id 5 gives "CONFIG%MODEMS%Mod05". LoadPort creates the node by this path and Load removes it by
// the same one, so the two must agree.
std::string PortPath(uint32_t id) {
  char path[64];
  std::snprintf(path, sizeof path, "CONFIG%%MODEMS%%Mod%02d", static_cast<int>(id));
  return path;
}

// Makes an item persistent (and keeps its handle in *handle when given).
void Persist(uint32_t item) {
  // Handle 0 is passed over, which lets callers hand in the result of a create or synch call
  // unchecked.
  if (item) MyRegCntrl(item, 1);
}

// The cast through unsigned char keeps a character above 127 from turning into a huge number by
// sign extension.
uint32_t Upper(char c, char dflt) {
  if (c == 0) c = dflt;
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return static_cast<unsigned char>(c);
}

// Puts e at the head of its device's chain; the links are cache offsets. The entry must not be in
// the chain already: pushing the current head again would make it point to itself and walks would
// not end. With the device not cached, the parameter stays out until LoadDevice and Rechain bring
// it in.
void Chain(cashcnf* e) {
  cashcnf* dev = CurCashGet(kKindDevice, e->DevId, 0);
  if (!dev) return;
  e->oDevNext = dev->dev.oParams;
  dev->dev.oParams = CashOffset(e);
}

// Chains the live parameters of device devId (of every device for 0) anew.
void Rechain(uint32_t devId) {
  // Expects the chain heads to be back at the sentinel, as LoadDevice leaves them; otherwise
  // entries already linked would be pushed twice.
  CashForEach(kKindParam, [&](cashcnf* e) {
    if (devId == 0 || e->DevId == devId) Chain(e);
  });
}

// Column numbers follow SqlOBJ. DevId has to be set before Chain at the end, which finds the
// device by it. The current value and its time are left as they are.
void LoadParam(tesmora* db, cashcnf* e) {
  CashSetMemInd(e, U(db, 2));
  e->DevId = U(db, 3);
  e->Period = static_cast<uint16_t>(U(db, 4));
  e->Type = static_cast<uint16_t>(U(db, 5));
  e->Calc = U(db, 6);
  e->CalcId = U(db, 7);
  e->Koeff = db->GetDouble(8);
  std::string formula = db->GetString(9);
  Str(&e->oFormula, formula.c_str());
  Str(&e->oSerial, db->GetString(10));
  e->ReactAlrm = U(db, 11);
  e->ReactWarn = U(db, 12);
  e->ReactNorm = U(db, 13);
  e->Min1 = static_cast<float>(db->GetDouble(14));
  e->Min2 = static_cast<float>(db->GetDouble(15));
  e->Max1 = static_cast<float>(db->GetDouble(16));
  e->Max2 = static_cast<float>(db->GetDouble(17));
  Str(&e->oShortName, db->GetString(18));
  const std::string name = db->GetString(19);
  Str(&e->oName, name.c_str());
  // Bits outside this mask survive a reload. kF2Checked is cleared and not set again here; the
  // others are rebuilt from the row and stored in one go further down.
  uint32_t f2 = e->flags2 & ~(kF2EnableReact | kF2NoTrend | kF2NoTrend2 | kF2Fill | kF2Checked);
  if (db->GetInt(20)) f2 |= kF2EnableReact;
  const uint32_t t1 = U(db, 21), t2 = U(db, 22);
  e->Time1 = t1 ? t1 : e->Period ? 1095 : 93;
  e->Time2 = t2 ? t2 : e->Period ? 1825 : 186;
  f2 |= kF2Loaded;
  const uint32_t noTrend = U(db, 23);
  if (noTrend & 1) f2 |= kF2NoTrend;
  if (noTrend & 2) f2 |= kF2NoTrend2;
  e->DimId = static_cast<uint16_t>(U(db, 24));
  e->Parent = U(db, 25);
  e->TmFrom = U(db, 26);
  const int countLim = db->GetInt(27);
  e->CountMod = 0;
  e->CountHi = 0;
  if (e->Type == 6 && countLim > 0) {
    // 10^9 is the largest power of ten a 32-bit counter modulus holds.
    uint64_t m = 1;
    // A countLim of 6 gives 1000000; 12 stops after nine factors at 1000000000.
    for (int i = 0; i < countLim && i < 9; ++i) m *= 10;
    e->CountMod = static_cast<uint32_t>(m);
    // The product wraps as a 32-bit number would: modulus 1000000 times 5000 is 5000000000, kept
    // as 705032704. The step through int64_t makes a negative product wrap too, where a direct
    // cast of a negative double to unsigned is undefined.
    const double hi = static_cast<double>(e->CountMod) * db->GetDouble(30);
    e->CountHi = static_cast<double>(static_cast<uint32_t>(static_cast<int64_t>(std::fmod(hi, 4294967296.0))));
  }
  e->DcPoint = U(db, 28);
  e->EnCarry = U(db, 29);
  if (e->Period != 0 && db->GetInt(31) != 0) f2 |= kF2Fill;
  e->FillVal = db->GetDouble(32);
  e->flags2 = f2;
  // The formula is parsed again when it is next evaluated.
  e->hFormula[0] = e->hFormula[1] = 0;
  e->FuncId = 0;
  if (e->Calc == 1 || e->Calc == 2) {
    // The function name is what stands before the first '(': "F(12)" gives "F". Without a
    // parenthesis find returns npos and the whole formula is taken.
    std::string fn = formula.substr(0, formula.find('('));
    e->FuncId = static_cast<uint16_t>(GetFunkId(fn.c_str()));
  }
  // With Max1 not above Min1 the inner band is empty, so the outer limits take its place: Min1 =
  // Max1 = 0 with Min2 = 10 and Max2 = 90 becomes 10 and 90. This changes the cached entry, not
  // the database row.
  if ((f2 & kF2EnableReact) && e->Max1 <= e->Min1) {
    e->Min1 = e->Min2;
    FormatLog(2, "@1'%s: УСТАНОВЛЕН НИЖНИЙ УРОВЕНЬ ПРЕДУПРЕЖДЕНИЯ %f'", name.c_str(), static_cast<double>(e->Min1));
    e->Max1 = e->Max2;
    FormatLog(2, "@1'%s: УСТАНОВЛЕН ВЕРХНИЙ УРОВЕНЬ ПРЕДУПРЕЖДЕНИЯ %f'", name.c_str(), static_cast<double>(e->Max1));
  }
  // Moves on with each parameter loaded, so a full load leaves the time of its last row.
  std::atomic_ref<uint32_t>(TsShared().StartTime).store(static_cast<uint32_t>(ts::Now()));
  Chain(e);
}

// A registry value read into `field`, or created from it; persistent.
uint32_t ReadOrCreate(uint32_t node, const char* name, uint32_t type, uint32_t* field) {
  // The caller puts the default into *field first. An item of the expected type overwrites it; a
  // missing item, or one of another type, is created from it. The -1 in `have` matches no type
  // when nothing was read.
  uint32_t v = 0;
  int have = -1;
  uint32_t item = MyRegGetVal(node, name, &v, sizeof v, &have);
  // After a restart a persisted item comes back as type 0 with its four bytes.
  if (item && (have == static_cast<int>(type) || have == kRegInt)) *field = v;
  else item = MyRegCrKey(node, name, type, field);
  Persist(item);
  return item;
}

void LoadDevice(tesmora* db, cashcnf* e) {
  cashdev& d = e->dev;
  d.Type = U(db, 2);
  d.ConnId = U(db, 3);
  const std::string serial = db->GetString(4);
  Str(&d.oSerial, serial.c_str());
  Str(&d.oConnStr, db->GetString(5));
  const std::string name = db->GetString(6);
  Str(&e->oName, name.c_str());
  d.ConnId2 = U(db, 7);
  Str(&d.oConnStr2, db->GetString(8));
  d.ReactOFF = U(db, 9);
  d.ReactON = U(db, 10);
  d.LQlim0 = U(db, 11);
  d.EnableAuto = U(db, 12);
  d.IsActive = U(db, 13);
  d.TmFrom = U(db, 14);
  if (U(db, 16) & 1) e->flags |= kCashDevFlag;
  else e->flags &= ~kCashDevFlag;

  const uint32_t node = MyRegCrKey(hrConfigDevices, RegKeyName(serial.c_str()).c_str(), 1, "%s", name.c_str());
  d.hReg = node;
  d.hRegAlterConn = 0;
  // A device without a second connection keeps handle 0. An item that exists keeps its value; the
  // zero in alt serves just to create a missing one.
  if (d.ConnId2 != 0) {
    uint32_t alt = 0;
    int have = -1;
    uint32_t item = MyRegGetVal(node, "AlterConn", &alt, sizeof alt, &have);
    if (!item) item = MyRegCrKey(node, "AlterConn", 3, &alt);
    if (item) {
      MyRegCntrl(item, 1);
      MyRegCntrl(item, 0x2000001);
    }
    d.hRegAlterConn = item;
  }
  // These defaults must stand before the registry is read, because a missing item is created from
  // them.
  d.LQ = 100;
  d.OK = 1;
  MyRegCrKey(node, "LQlim0", 3, &d.LQlim0);
  d.hRegLQ = ReadOrCreate(node, "LQ", 3, &d.LQ);
  // "OK" is a float item; the entry keeps it as 0 or 1.
  float ok = static_cast<float>(d.OK);
  int have = -1;
  uint32_t item = MyRegGetVal(node, "OK", &ok, sizeof ok, &have);
  // The four bytes are taken as a float under either type, so a stored 1.0 gives 1 and 0.0 gives
  // 0.
  if (item && (have == 4 || have == kRegInt)) d.OK = ok != 0.0f ? 1 : 0;
  else item = MyRegCrKey(node, "OK", 4, &ok);
  Persist(item);
  d.hRegOK = item;
  // Called after LQ, OK and their handles are set, so the hook sees the values restored from the
  // registry.
  if (LineQualityHook) LineQualityHook(e, 0, d.ConnId);
  // Starts with an empty chain, which the sentinel marks; Load calls Rechain once the rows are in
  // to collect the parameters naming this device.
  d.oParams = CashSentinel(kKindParam);
}

void LoadConn(tesmora* db, cashcnf* e) {
  e->con.ModId = U(db, 2);
  Str(&e->con.oDll, db->GetString(3));
  Str(&e->con.oIniStr, db->GetString(4));
  Str(&e->oName, db->GetString(5));
}

void LoadPort(tesmora* db, cashcnf* e, uint32_t id) {
  atmodem& m = e->mod;
  m.ModId = id;
  m.Com[0] = U(db, 2);
  m.nCom = 1;
  m.Speed = U(db, 3);
  const std::string flow = db->GetString(4);
  Str(&m.oFlow, flow.empty() ? "NONE" : flow.c_str());
  const std::string frame = db->GetString(5);
  std::memset(m.Frame, 0, sizeof m.Frame);
  std::snprintf(m.Frame, sizeof m.Frame, "%s", frame.empty() ? "8N1" : frame.c_str());
  m.DialMode = Upper(db->GetChar(6), 'P');
  m.Usage = Upper(db->GetChar(7), 'N');
  const std::string init = db->GetString(8);
  Str(&m.oInitStr, init.c_str());
  Str(&m.oLogFile, db->GetString(9));
  const std::string name = db->GetString(10);
  Str(&e->oName, name.c_str());
  m.Lim1 = static_cast<uint16_t>(U(db, 11));
  m.Lim2 = static_cast<uint16_t>(U(db, 12));
  m.nPool = 0;
  if (m.Usage == 'P' && init[0] == '@') {
    // Member ports: "@3,4,7"; a 0 ends the list, which holds 16 at most.
    for (const char* p = init.c_str() + 1; p; p = std::strchr(p, ','), p = p ? p + 1 : nullptr) {
      // atoi stops at the comma and the loop step moves behind it: "@3,4,7" fills three ports.
      // Text that is no number reads as 0 and ends the list, so "@3,x,7" keeps port 3 alone.
      const int member = std::atoi(p);
      if (member == 0) break;
      if (m.nPool == std::size(m.Pool)) {
        DebugMsg("GetOIdInfo(): port %u pools more than %u ports; the rest is left out", id,
                 static_cast<unsigned>(std::size(m.Pool)));
        break;
      }
      m.Pool[m.nPool++] = static_cast<uint16_t>(member);
    }
  }
  m.iPool = 0;
  m.PoolInUse = 0;
  const uint32_t node = MyRegCrKey(0, PortPath(id).c_str(), 1, "%s [lim1=%d lim2=%d]", name.c_str(),
                                   static_cast<int>(m.Lim1), static_cast<int>(m.Lim2));
  m.hReg = node;
  MyRegCntrl(node, 0x1000015);
  Persist(MyRegSynch(node, "COUNTER", &m.COUNTER, 4, 3));
  Persist(MyRegSynch(node, "USETIME", &m.USETIME, 4, 4));
  // Two-byte fields travel through four-byte items.
  uint32_t word = m.MaxOpening;
  Persist(MyRegSynch(node, "MaxOpening", &word, 4, 3));
  m.MaxOpening = static_cast<uint16_t>(word);
  // Loaded afresh before the call and copied back after it, since the call gets the address of
  // word and not of the field.
  word = m.AvgOpening;
  Persist(MyRegSynch(node, "AvgOpening", &word, 4, 3));
  m.AvgOpening = static_cast<uint16_t>(word);
}

void LoadUnit(tesmora* db, cashcnf* e) {
  Str(&e->oName, db->GetString(2));
  e->dim.Code = U(db, 4);
  Str(&e->dim.oLongName, db->GetString(5));
}

// Unit names of the parameters: of every one (one == NULL) or of one.
void LoadUnits(tesmora* db, cashcnf* one, uint32_t id) {
  if (one) {
    db->Execute(
        "SELECT TB_dim.Name FROM TB_dim,TB_Objects WHERE (TB_dim.DimId=TB_Objects.DimId) AND (ObjId=%d)",
        static_cast<int>(id));
    std::string name;
    if (db->Fetch() == 0) name = db->GetString(1);
    Str(&one->oUnit, name.c_str());
    return;
  }
  // One query and a map serve the full load, in place of a query per parameter. A parameter whose
  // DimId has no unit gets no unit name.
  std::map<uint32_t, std::string> units;
  db->Execute("SELECT DimId,Name FROM TB_dim WHERE DimId>0");
  while (db->Fetch() == 0) units[U(db, 1)] = db->GetString(2);
  CashForEach(kKindParam, [&](cashcnf* e) {
    auto it = units.find(e->DimId);
    Str(&e->oUnit, it == units.end() ? nullptr : it->second.c_str());
  });
}

// Runs the load under the cache lock; the number of rows loaded.
int Load(tesmora* db, uint32_t kind, uint32_t id, std::string* regParentPath, uint32_t* regParent) {
  // An unsupported kind throws here, before anything is removed from the cache.
  const KindQuery* kq = QueryOf(kind);
  if (!kq) throw TsError("unsupported type");
  // The registry node of a single object, to remove when its row is gone.
  if (id != 0) {
    // Has to come before CurCashDel: a device's registry name is made from the serial held in the
    // old entry.
    if (cashcnf* old = CurCashGet(kind, id, 0)) {
      if (kind == kKindDevice) {
        *regParent = hrConfigDevices;
        *regParentPath = RegKeyName(StrCash(static_cast<int>(old->dev.oSerial)));
      } else if (kind == kKindPort) {
        *regParent = 0;
        *regParentPath = PortPath(id);
      }
    }
  }
  if (kind == kKindParam && id == 0) {
    // Every parameter joins its device's chain again as it loads.
    const uint32_t head = CashSentinel(kKindDevice);
    // Empties the device chains before the parameters are pushed again. The list is circular
    // around the sentinel; the step limit of nCash and the stop at an entry with id 0 keep a
    // damaged list from looping forever.
    for (uint32_t off = CashEntryAt(head)->oNext, steps = 0; off != head && steps <= CashQue->nCash; ++steps) {
      cashcnf* d = CashEntryAt(off);
      if (!d || (d->oid & kIdMask) == 0) break;
      d->dev.oParams = CashSentinel(kKindParam);
      off = d->oNext;
    }
  }
  CurCashDel(kind, id);
  db->Open("TesmoraCNF");
  char sql[1024];
  if (id) std::snprintf(sql, sizeof sql, kq->one, kq->sql, static_cast<int>(id));
  else std::snprintf(sql, sizeof sql, kq->all, kq->sql);
  // Passed as an argument, so that a percent sign in the SQL is not read as a format.
  db->Execute("%s", sql);
  int rows = 0;
  cashcnf* last = nullptr;
  while (db->Fetch() == 0) {
    // A skipped row is not counted: asking for a single branch object ends as if its row did not
    // exist.
    if (kq->branchCol && db->GetInt(kq->branchCol) == 1) continue;
    const uint32_t rowId = U(db, 1);
    cashcnf* e = CurCashGet(kind, rowId, 1);
    // The throw ends the load midway; rows taken before it stay in the cache.
    if (!e) {
      // The cache is sized by OBJ: say what to raise.
      char text[200];
      std::snprintf(text, sizeof text,
                    "Cash[] overflow? All %u entries are in use: raise OBJ (now %d) on the TESMORA line of "
                    "Tesmora.ini to at least the number of objects",
                    static_cast<unsigned>(szCash - 1), MaxObjects);
      throw TsError(text);
    }
    e->flags &= ~kCashDeleted;
    switch (kind) {
      case kKindParam:
        LoadParam(db, e);
        break;
      case kKindDevice:
        LoadDevice(db, e);
        break;
      case kKindConn:
        LoadConn(db, e);
        break;
      case kKindPort:
        LoadPort(db, e, rowId & kIdMask);
        break;
      case kKindUnit:
        LoadUnit(db, e);
        break;
      default:
        break;  // report templates and jobs: the entry only
    }
    last = e;
    ++rows;
  }
  // Waits until the rows are fetched, because LoadUnits runs its own query on the same session.
  if (kind == kKindParam) {
    if (id == 0) LoadUnits(db, nullptr, 0);
    else if (last) LoadUnits(db, last, id);
  }
  // A device keeps the parameters that name it.
  if (kind == kKindDevice && (id == 0 || rows)) Rechain(id);
  // The path is filled just for a device or port that was cached before a load by id, so a full
  // load removes no registry nodes.
  if (id != 0 && rows == 0 && !regParentPath->empty()) MyRegDelKey(*regParent, regParentPath->c_str());
  return rows;
}

// This and the next function stand behind the Host hooks until others are assigned, so a linked
// session gets an error rather than a call through NULL.
int NoHostGetCurrent(_qodbc* q, uint32_t, uint32_t*, uint32_t*, double*) {
  return SetError(q, 0, "Remote kernel not available");
}
int NoHostOrderData(_qodbc* q, int*, uint32_t, qdata*) { return SetError(q, -1, "Remote kernel not available"); }

// The live parameter `key` names, trying the entry at `hintOff` first. The
// hint counts only when it is an entry in use of that very parameter.
cashcnf* FindCurrent(uint32_t oid, uint32_t hintOff) {
  // The hint's oid is compared with the bare id, which also turns away entries of other kinds, as
  // those carry kind bits. A stale hint costs nothing but the ordinary lookup.
  const uint32_t key = oid & kIdMask;
  if (hintOff >= kCashFirstEntry) {
    cashcnf* e = CashEntryAt(hintOff);
    if (e && e->oid == key && !(e->flags & kCashDeleted)) return e;
  }
  return key ? CurCashGet(kKindParam, key, 0) : nullptr;
}

// Steps 3 to 6 of a current-value read, for one parameter.
int ReadCurrent(uint32_t oid, uint32_t hintOff, cashcnf** found, uint32_t* time, double* value) {
  // Returns 0 without touching the outputs when the cache cannot be reached or the parameter is
  // unknown. Time and value are copied under one lock, so they belong together.
  if (!CurCashQueInit()) return 0;
  CASH_LOCK(lock);
  cashcnf* e = FindCurrent(oid, hintOff);
  if (!e) {
    DebugMsg("ODBC_GetCurrent(oid=%d unknown)", static_cast<int>(oid));
    return 0;
  }
  *time = e->tCur;
  double v = e->vCur;
  // A no-value keeps its bytes.
  if (e->DcPoint != 0 && !std::isnan(v)) {
    try {
      // DcPoint holds the decimal places plus 10, with 0 for no rounding: 12 rounds to 2 places, 9
      // to tens. The entry keeps the unrounded value.
      v = Round(v, static_cast<int>(e->DcPoint) - 10, (e->EnCarry >> 1) & 1);
    } catch (const TsError&) {
      // decimal places out of range: the value as it stands
    }
  }
  *value = v;
  *found = e;
  NotifSet(&CashQue->Notif[0], e, 0);
  return 1;
}

// The cache offset of an in-process entry pointer, 0 when it is none.
uint32_t HintOffset(const cashcnf* p) {
  // Checks just that the distance fits 32 bits; whether the offset names the wanted parameter is
  // left to FindCurrent.
  if (!p || !CashQue) return 0;
  const uintptr_t base = reinterpret_cast<uintptr_t>(CashQue);
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  if (at < base || at - base > UINT32_MAX) return 0;
  return static_cast<uint32_t>(at - base);
}

// Copies the fields under the lock, so the caller can work on them without holding it.
bool ReadQuvParam(uint32_t oid, QuvParam* out) {
  CASH_LOCK(lock);
  const cashcnf* e = CashLookup(kKindParam | (oid & kIdMask));
  if (!e) return false;
  *out = QuvParam{e->flags2, e->Period, e->Calc, e->CalcId, e->Koeff, e->CountMod, e->CountHi,
                  e->DcPoint, e->EnCarry, e->FillVal};
  return true;
}

// What the block store reads of a parameter's entry. Without a main thread
// nobody loads the cache: the reader loads the parameter from the
// configuration itself.
bool CashQuvParam(uint32_t oid, QuvParam* out) {
  try {
    if (ReadQuvParam(oid, out)) return true;
    // With a main thread alive a miss is final. Id 0 is refused because GetOIdInfo would take it
    // as a load of every parameter.
    if (!(oid & kIdMask) || CacheServed()) return false;
    tesmora cnf;
    return GetOIdInfo(&cnf, kKindParam | (oid & kIdMask)) == 1 && ReadQuvParam(oid, out);
  } catch (const std::exception& ex) {
    DebugMsg("quvdb: %s", ex.what());
    return false;
  }
}

}  // namespace

int (*HostODBC_GetCurrent)(_qodbc* q, uint32_t oid, uint32_t* hint, uint32_t* time, double* value) =
    NoHostGetCurrent;
int (*HostODBC_OrderData)(_qodbc* q, int* n, uint32_t x, qdata* items) = NoHostOrderData;
void (*LineQualityHook)(cashcnf* device, int delta, uint32_t connId) = nullptr;

bool CacheServed() {
  return CurCashQueInit() && CashMainAlive() != 0;
}

// Returns 1 when loaded and 0 on failure or when the single object has no row; a full load that
// finds no rows still gives 1. Throwing is switched on so that database errors reach the catch,
// and the caller's setting is put back on both paths.
int GetOIdInfo(tesmora* db, uint32_t oid) {
  const uint32_t kind = oid & kKindMask, id = oid & kIdMask;
  const int savedThrow = db->Throws();
  db->SetThrow(1);
  std::string failure;
  int result = 0;
  try {
    Check_hrConfig();
    CASH_LOCK(lock);
    std::string regPath;
    uint32_t regParent = 0;
    const int rows = Load(db, kind, id, &regPath, &regParent);
    result = id != 0 && rows == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    failure = e.what();
    // An empty text means success below, so an exception without a message needs a word of its
    // own.
    if (failure.empty()) failure = "error";
  }
  db->SetThrow(savedThrow);
  if (!failure.empty()) {
    FormatLog(2, "@2GetOIdInfo(): %s", failure.c_str());
    DebugMsg("GetOIdInfo(): %s", failure.c_str());
    return 0;
  }
  return result;
}

// Returns 1 when read, 0 when unknown or failed, -1 for an invalid session; a NULL session reads
// the local cache. A local success stores the entry in *hint, which spares the next call the
// lookup.
TS_EXPORT int ODBC_GetCurrent(_qodbc* q, uint32_t oid, cashcnf** hint, uint32_t* time, double* value) {
  uint32_t scratchTime;
  double scratchValue;
  if (!time) time = &scratchTime;
  if (!value) value = &scratchValue;
  *time = 0;
  *value = 0;
  try {
    if (q) {
      if (!QValid(q)) return -1;
      if (q->link) {
        uint32_t off = 0;  // an entry of this process means nothing to the remote kernel
        return HostODBC_GetCurrent(q, oid, &off, time, value);
      }
    }
    cashcnf* e = nullptr;
    const int r = ReadCurrent(oid, hint ? HintOffset(*hint) : 0, &e, time, value);
    if (r && hint) *hint = e;
    return r;
  } catch (const std::exception& ex) {
    DebugMsg("ODBC_GetCurrent(): %s", ex.what());
    return 0;
  }
}

// A local batch returns 1 even when items fail; those keep time 0 and value 0. Items are locked
// one by one, so the batch is not a snapshot of a single moment.
TS_EXPORT int ODBC_OrderData(_qodbc* q, int* n, uint32_t x, qdata* items) {
  if (q) {
    if (!QValid(q)) return -1;
    if (q->link) return HostODBC_OrderData(q, n, x, items);
  }
  const int count = n && items ? *n : 0;
  for (int i = 0; i < count; ++i) {
    qdata& it = items[i];
    it.time = 0;
    it.value = 0;
    uint32_t t = 0;
    double v = 0;
    cashcnf* e = nullptr;
    try {
      if (ReadCurrent(it.oid, it.hint, &e, &t, &v)) {
        it.time = t;
        it.value = v;
        it.hint = CashOffset(e);
      }
    } catch (const std::exception& ex) {
      DebugMsg("ODBC_OrderData(): %s", ex.what());
    }
  }
  return 1;
}

void InstallCurrentReads() {
  // The present seams are fetched first so that the other entries survive the call.
  SessionSeams s = GetSessionSeams();
  s.getCurrent = ODBC_GetCurrent;
  s.orderData = ODBC_OrderData;
  SetSessionSeams(s);
  SetQuvParamSource(CashQuvParam);
}
