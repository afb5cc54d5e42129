/*
 * Finds or creates the configuration rows of a device and its parameters, so that a value arriving
 * for an unknown one gets an object to belong to. CheckParam first looks in the shared cache and,
 * on a miss, has CheckDevice supply the device and its folder, then adds the subfolder, the unit
 * and the parameter row. All steps share the caller's connection, so a helper's query replaces the
 * result set of the one before. Ids are taken before each insert, and 0 means failure throughout.
 */
#include "main/NewObj.h"

#include <strings.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cache/CashQue.h"
#include "Clock.h"
#include "cache/GetOIdInfo.h"
#include "base/Settings.h"
#include "db/tesmoradb.h"

// Top folder for devices whose caller names no group. It is matched by this exact text, so
// changing it starts a second top folder beside the existing one.
const char kNewDevicesGroup[] = "*** НОВЫЕ УСТРОЙСТВА";

namespace {

// Bounds the walk up the parents, so that a cycle in the Parent column cannot loop forever.
constexpr int kMaxFolderDepth = 64;

uint32_t Now() { return static_cast<uint32_t>(ts::Now()); }
bool Given(const char* s) { return s && *s; }

// The first column of the first row of a query; 0 when there is none.
uint32_t FirstId(tesmora* db) { return db->Fetch() == 0 ? static_cast<uint32_t>(db->GetInt(1)) : 0; }

// Folds zero and negative results of GetNewId into 0, the one value callers test for failure.
uint32_t NewId(tesmora* db, const char* table, const char* column) {
  const int id = db->GetNewId(table, column);
  return id > 0 ? static_cast<uint32_t>(id) : 0;
}

// Whether `folder` lies below `top`, following the parents upwards.
bool Below(tesmora* db, uint32_t parent, uint32_t top) {
  // The test comes before the query, so a parent equal to `top` costs no database access. Reaching
  // parent 0, a missing row or a failed query all count as not below.
  for (int depth = 0; parent != 0 && depth < kMaxFolderDepth; ++depth) {
    if (parent == top) return true;
    if (!db->Execute("SELECT Parent FROM TB_Objects WHERE ObjId=%u", parent)) return false;
    if (db->Fetch() != 0) return false;
    parent = static_cast<uint32_t>(db->GetInt(1));
  }
  return false;
}

// The folder named `name` below the device's folder, made when missing.
uint32_t ParamFolder(tesmora* db, uint32_t devFolder, const char* name) {
  const std::string lit = SqlQuote(name);
  if (!db->Execute("SELECT ObjId,Parent FROM TB_Objects WHERE Type=0 AND ShortName=%s", lit.c_str())) return 0;
  // The rows are read out completely first, because Below runs its own queries on the same
  // connection.
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  while (db->Fetch() == 0) rows.emplace_back(db->GetInt(1), db->GetInt(2));
  // A direct child of the device's folder wins over a folder of the same name deeper down.
  for (const auto& [id, parent] : rows)
    if (parent == devFolder) return id;
  for (const auto& [id, parent] : rows)
    if (Below(db, parent, devFolder)) return id;
  const uint32_t id = NewId(db, "TB_Objects", "ObjId");
  if (!id) return 0;
  if (!db->Execute("INSERT INTO TB_Objects(ObjId,Type,Parent,Name,ShortName,TmCreate) VALUES(%u,0,%u,%s,%s,%u)", id,
                   devFolder, lit.c_str(), lit.c_str(), Now()))
    return 0;
  return id;
}

// The unit's DimId, added to TB_Dim when missing; 0 without a unit.
uint32_t UnitId(tesmora* db, const char* unit) {
  if (!Given(unit)) return 0;
  const std::string lit = SqlQuote(unit);
  if (!db->Execute("SELECT DimId FROM TB_Dim WHERE Name=%s", lit.c_str())) return 0;
  if (uint32_t id = FirstId(db)) return id;
  const uint32_t id = NewId(db, "TB_Dim", "DimId");
  if (!id || !db->Execute("INSERT INTO TB_Dim(DimId,Name) VALUES(%u,%s)", id, lit.c_str())) return 0;
  return id;
}

}  // namespace


// Returns the id of the device's folder, which is recognised by the serial number in ShortName. It
// can therefore be renamed or moved without a second one appearing, and `group` matters only when
// the folder has to be made.
uint32_t CheckDevice(tesmora* db, const char* group, const char* serial, const char* name, uint32_t* devId,
                     int type) {
  if (!db || !Given(serial)) return 0;
  if (!Given(group)) group = kNewDevicesGroup;
  db->Open("TesmoraCNF");
  const std::string sn = SqlQuote(serial);
  uint32_t id = DetectDevId(nullptr, serial);
  const bool created = id == 0;
  if (created) {
    id = NewId(db, "TB_Devices", "DevId");
    if (!id) return 0;
    const std::string nm = SqlQuote(Given(name) ? name : serial);
    if (!db->Execute("INSERT INTO TB_Devices(DevId,DevNum,Type,SubType,SerialNumb,Name,IsActive) "
                     "VALUES(%u,%u,%d,0,%s,%s,1)",
                     id, id, type, sn.c_str(), nm.c_str()))
      return 0;
    db->Flush();
    GetOIdInfo(db, id | kKindDevice);
  }
  // Set before the folder work, so the caller learns the device id even when 0 is returned after
  // this point.
  if (devId) *devId = id;

  if (!db->Execute("SELECT ObjId FROM TB_Objects WHERE Type=0 AND ShortName=%s", sn.c_str())) return 0;
  if (uint32_t folder = FirstId(db)) {
    db->Flush();
    return folder;
  }
  const std::string grp = SqlQuote(group);
  if (!db->Execute("SELECT ObjId FROM TB_Objects WHERE Type=0 AND Parent=0 AND Name=%s", grp.c_str())) return 0;
  uint32_t top = FirstId(db);
  if (!top) {
    top = NewId(db, "TB_Objects", "ObjId");
    if (!top ||
        !db->Execute("INSERT INTO TB_Objects(ObjId,Type,Parent,Name,ShortName) VALUES(%u,0,0,%s,'Group')", top,
                     grp.c_str()))
      return 0;
  }
  std::string folderName;
  // Without a name, a new device's folder is called by its bare serial, while a folder made later
  // for a known device gets a prefix before it.
  if (Given(name)) folderName = name;
  else if (created) folderName = serial;
  else folderName = std::string("Устройство ") + serial;
  const uint32_t folder = NewId(db, "TB_Objects", "ObjId");
  if (!folder || !db->Execute("INSERT INTO TB_Objects(ObjId,Type,Parent,Name,ShortName) VALUES(%u,0,%u,%s,%s)",
                              folder, top, SqlQuote(folderName.c_str()).c_str(), sn.c_str()))
    return 0;
  db->Flush();
  return folder;
}

// Returns the parameter's ObjId, or 0 on failure or refusal. For a known parameter only the period
// is brought up to date; the name, folder, unit and type passed in are ignored.
uint32_t CheckParam(tesmora* db, uint32_t memInd, const char* devName, const char* devText, const char* name,
                    const char* folder, const char* unit, int period, const char* shortName, int type,
                    uint32_t* devId) {
  if (!db) return 0;
  int countLim = 0;
  // Types above 1000 carry the real type in the thousands and, for type 6 only, a count limit in
  // the last digit: 6003 gives type 6 and limit 3, while 2003 gives type 2 and limit 0.
  if (type > 1000) {
    if (type / 1000 == 6) countLim = type % 10;
    type /= 1000;
  }
  // "group//serial": the group names the top folder of a new device.
  std::string text = devText ? devText : "";
  std::string group, serial = text;
  // The first "//" splits the text: "A//12" gives group "A" and serial "12". Without one the whole
  // text is the serial and the group stays empty, which CheckDevice replaces by the default group.
  if (size_t at = text.find("//"); at != std::string::npos) {
    group = text.substr(0, at);
    serial = text.substr(at + 2);
  }
  db->Open("TesmoraCNF");

  // A known parameter is looked up by its device's serial number, so that a
  // device text with a group finds it too.
  uint32_t found = 0, foundDev = 0, foundPeriod = 0;
  {
    // The fields are copied out under the lock, so the cache entry is not touched after it and the
    // database update runs without holding it.
    CASH_LOCK(lock);
    if (cashcnf* p = FindByMemInd(memInd, serial.c_str())) {
      found = p->oid & kIdMask;
      foundDev = p->DevId;
      foundPeriod = p->Period;
    }
  }
  if (found) {
    if (devId) *devId = foundDev;
    if (foundPeriod != static_cast<uint32_t>(period)) {
      db->Execute("UPDATE TB_Objects SET Period=%d WHERE ObjId=%u", period, found);
      db->Flush();
    }
    return found;
  }

  uint32_t dev = 0;
  const uint32_t devFolder = CheckDevice(db, group.c_str(), serial.c_str(), devName, &dev, 0);
  if (devId) *devId = dev;
  if (!devFolder) return 0;
  // Checked only once the device id is known, so a refused parameter still leaves its device and
  // folder in place.
  if (DevCreationForbidden(dev)) {
    db->Flush();
    return 0;
  }

  const char* folderName = Given(folder) ? folder : period != 0 ? "Отчетные параметры" : "Текущие значения";
  const uint32_t parent = ParamFolder(db, devFolder, folderName);
  if (!parent) return 0;
  const uint32_t dim = UnitId(db, unit);
  // An absent unit is fine and stores DimId 0, but one that was given and could not be found or
  // added stops the creation.
  if (Given(unit) && !dim) return 0;

  char defName[48];
  std::snprintf(defName, sizeof defName, "Параметр %u", memInd);
  const uint32_t oid = NewId(db, "TB_Objects", "ObjId");
  if (!oid) return 0;
  char defShort[24];
  // The default short name is built from the new ObjId, for example "oid57", so the id must be
  // taken first.
  std::snprintf(defShort, sizeof defShort, "oid%u", oid);
  const int time1 = period != 0 ? 1095 : 93, time2 = period != 0 ? 1825 : 186;
  if (!db->Execute("INSERT INTO TB_Objects(ObjId,Type,Parent,Name,ShortName,DevId,MemInd,Period,Calc,Accu,DimId,"
                   "Time1,Time2,TmCreate,CountLim) VALUES(%u,%d,%u,%s,%s,%u,%u,%d,0,1,%u,%d,%d,%u,%d)",
                   oid, type, parent, SqlQuote(Given(name) ? name : defName).c_str(),
                   SqlQuote(Given(shortName) ? shortName : defShort).c_str(), dev, memInd, period, dim, time1, time2,
                   Now(), countLim))
    return 0;
  db->Flush();
  return oid;
}
