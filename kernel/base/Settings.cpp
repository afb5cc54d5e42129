#include "base/Settings.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/Log.h"
#include "MachineSecret.h"
#include "KeyLine.h"
#include "base/Portable.h"
#include "base/StrKey.h"
#include "base/TIMES.h"
#include "base/Tesmora.h"
#include "db/TsEngine.h"

extern "C" {
__attribute__((visibility("default"))) int LicenzNumb = 0;
}
char CurPathVal[260] = ".";
char DataPathVal[260] = ".";
char WebRoot[260];
char PattPath[260];
char ArcPath[260];

int MaxObjects;
char SQLtypeVal[16];
int TREND;
int TZoneBias;
char InstallName[80];
char EngineOptions[2100];
uint32_t DbRetryMs;
uint32_t StopLimitMs;
uint32_t ReadWaitMs = 10000;

char ServerVal[64];
char RasVal[64];
char DBUser[64];
char DBPassword[64];
char DBAdminPassword[64];
int RepairDSN;
uint32_t LanguageVal;
char Dependencies[260];

_srvdef SrvDef[kMaxSrvDef];
int nSrvDef = 1;

const char* SysConfFolder = "/etc/tesmora";

namespace {

// Linux has no Access driver: a new installation runs on SQLite.
constexpr const char* kDefaultSqlType = "SQLITE";
// The installation's default database password; it lives on as the store's
// value "Password" (kept sealed there), never as a literal elsewhere.
constexpr const char* kDefaultDbPassword = "mirto";
constexpr const char* kDefaultLink = "TCP:5000/SOCKET:%s";
constexpr const char* kPasswordName = "Password";
// The administrator password's default, as the database kinds that use it ship.
constexpr const char* kDefaultAdminPassword = "plumtrees";
constexpr const char* kAdminPasswordName = "DBAdminPassword";
// A line of at most 1,023 characters holds at most 512 pairs.
constexpr int kLinePairs = 514;

// Copies a text into a fixed buffer, cut to fit.
template <size_t N>
void Copy(char (&dst)[N], const char* src) {
  size_t len = src ? strnlen(src, N - 1) : 0;
  std::memcpy(dst, src ? src : "", len);
  dst[len] = 0;
}

// A whole decimal number of int (an optional sign, then digits): false for
// any other text, so that "0x1" or "2000;" is never read as another number.
bool Decimal(const char* text, int* out) {
  if (!text) return false;
  const char* p = text;
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  for (const char* q = p; *q; ++q)
    if (*q < '0' || *q > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno == ERANGE || *end || v > INT_MAX || v < INT_MIN) return false;
  *out = static_cast<int>(v);
  return true;
}

bool SameText(const char* a, const char* b) { return ts::RegNameEqual(a, b); }

// ---- settings file -----------------------------------------------------------

void ResetDefaults() {
  Copy(DataPathVal, CurPathVal);
  Copy(WebRoot, (std::string(CurPathVal) + "/WebRoot").c_str());
  Copy(PattPath, (std::string(CurPathVal) + "/Patterns").c_str());
  Copy(ArcPath, (std::string(CurPathVal) + "/DataArc").c_str());
  LicenzNumb = 0;
  MaxObjects = 2000;
  Copy(SQLtypeVal, kDefaultSqlType);
  TREND = 0;
  SetCalcPeriods(9, 1);
  TZoneBias = -120;
  Copy(InstallName, "Tesmora");
  Copy(EngineOptions, "cache_size=30000 synchronous=OFF");
  DbRetryMs = 10000;
  StopLimitMs = 5000;
  ReadWaitMs = 10000;
  Copy(ServerVal, "localhost");
  Copy(RasVal, "DialUpServer");
  Copy(DBUser, "system");
  Copy(DBPassword, kDefaultDbPassword);
  Copy(DBAdminPassword, kDefaultAdminPassword);
  RepairDSN = 0;
  LanguageVal = 0;
  std::memset(Dependencies, 0, sizeof Dependencies);
  std::memset(SrvDef, 0, sizeof SrvDef);
  Copy(SrvDef[0].sqltype, kDefaultSqlType);
  nSrvDef = 1;
}

// The accounting hour and day go through the time library, which refuses
// values it can't keep (the old one stays, with a trace line).
void SetCalcDayHour(int hour) {
  try {
    SetCalcPeriods(hour, CALCMOND);
  } catch (const std::exception& e) {
    DebugMsg("TESMORA.INI: %s", e.what());
  }
}

void SetCalcMonthDay(int day) {
  try {
    SetCalcPeriods(CALCDAYH, day);
  } catch (const std::exception& e) {
    DebugMsg("TESMORA.INI: %s", e.what());
  }
}

// Messages of the settings file, logged once the data path (and with it
// the log) is known: nothing is written before that.
std::vector<std::string> g_pending;
// The settings file is optional: its absence is logged by the server
// program only, once at its start, not by every process.
std::string g_missing;
// Where and why the reading of the settings file stopped; "" when it was
// read whole.
std::string g_stopped;

bool ServerProgram() {
  return strcasecmp(ModuleName, "TesmoraHost") == 0 || strcasecmp(ModuleName, "TesmoraService") == 0;
}

// Writes the trace line of a line that stops the reading; its text in *why.
bool Stop(std::string* why, std::string text) {
  DebugMsg("TESMORA.INI: %s", text.c_str());
  *why = std::move(text);
  return false;
}

// The keys each line kind reads besides its first; an @ line reads none.
const std::vector<const char*> kLocalKeys = {"SQL", "FLAG"};
const std::vector<const char*> kRemoteKeys = {"IP", "PHB", "LINK", "FLAG"};
const std::vector<const char*> kInstallKeys = {"OBJ", "TREND", "CALCDAYH", "CALCMOND", "TZONE", "NAME"};
const std::vector<const char*> kNoKeys = {};

// One line of Tesmora.ini; false stops the reading (the reason in *why).
// The whole line is read and checked before any of it takes effect.
bool SettingsLine(char* line, std::string* why) {
  std::string raw = line;
  KeyPar pairs[kLinePairs];
  int n = KeySyntax(line, pairs, kLinePairs, kKeyIniLine);  // a ";" where a key would start ends the line
  if (n == 0) return true;
  if (n < 0) return Stop(why, "unknown string '" + raw + "'");
  const char* word = pairs[0].key;
  const char* main = pairs[0].value;
  const bool local = !std::strcmp(word, "LOCALDB"), remote = !std::strcmp(word, "REMOTEDB"),
             install = !std::strcmp(word, "TESMORA");
  if (!local && !remote && !install && word[0] != '@') return Stop(why, std::string("unknown string '") + word + "'");
  const std::string fault =
      KeyLineFault(pairs, local ? kLocalKeys : remote ? kRemoteKeys : install ? kInstallKeys : kNoKeys);
  if (!fault.empty()) return Stop(why, std::string("string ") + word + ", " + fault);
  // The number a key gives; false (the line refused) for any other text.
  auto number = [&](const KeyPar& p, int* out) {
    if (Decimal(p.value, out)) return true;
    return Stop(why, std::string("string ") + word + ", " + p.key + "='" + p.value + "' is no decimal number");
  };

  if (local) {
    _srvdef e{};
    Copy(e.name, main);
    Copy(e.sqltype, kDefaultSqlType);
    for (int i = 1; i < n; ++i) {
      if (!std::strcmp(pairs[i].key, "SQL")) Copy(e.sqltype, pairs[i].value);
      else if (!number(pairs[i], &e.flags)) return false;
    }
    SrvDef[0] = e;
    Copy(SQLtypeVal, e.sqltype);
    return true;
  }
  if (remote) {
    _srvdef e{};
    Copy(e.name, main);
    Copy(e.addr, main);
    const char* link = nullptr;
    for (int i = 1; i < n; ++i) {
      const char* k = pairs[i].key;
      if (!std::strcmp(k, "IP")) Copy(e.addr, pairs[i].value);
      else if (!std::strcmp(k, "PHB")) Copy(e.ras, pairs[i].value);
      else if (!std::strcmp(k, "LINK")) link = pairs[i].value;
      else if (!number(pairs[i], &e.flags)) return false;
    }
    if (link) Copy(e.link, link);
    else std::snprintf(e.link, sizeof e.link, kDefaultLink, e.addr);
    if (nSrvDef < kMaxSrvDef) SrvDef[nSrvDef++] = e;
    return true;
  }
  if (install) {
    // Each key stands once, so the line holds at most the instance and its six keys.
    int values[8] = {};
    for (int i = 0; i < n; ++i)
      if (std::strcmp(pairs[i].key, "NAME") && !number(pairs[i], &values[i])) return false;
    LicenzNumb = values[0];
    for (int i = 1; i < n; ++i) {
      const char* k = pairs[i].key;
      const int v = values[i];
      if (!std::strcmp(k, "OBJ")) MaxObjects = v;
      else if (!std::strcmp(k, "TREND")) TREND = v;
      else if (!std::strcmp(k, "CALCDAYH")) SetCalcDayHour(v);
      else if (!std::strcmp(k, "CALCMOND")) SetCalcMonthDay(v);
      else if (!std::strcmp(k, "TZONE")) TZoneBias = v * 60;
      else if (!std::strcmp(k, "NAME")) Copy(InstallName, pairs[i].value);
    }
    return true;
  }
  int v = 0;
  const bool numeric = !std::strcmp(word, "@TREND") || !std::strcmp(word, "@CALCDAYH") ||
                       !std::strcmp(word, "@CALCMOND") || !std::strcmp(word, "@DBRETRY") ||
                       !std::strcmp(word, "@STOPLIMIT") || !std::strcmp(word, "@READWAIT");
  if (numeric && !number(pairs[0], &v)) return false;
  if (!std::strcmp(word, "@TREND")) TREND = v;
  else if (!std::strcmp(word, "@CALCDAYH")) SetCalcDayHour(v);
  else if (!std::strcmp(word, "@CALCMOND")) SetCalcMonthDay(v);
  else if (!std::strcmp(word, "@NAME")) Copy(InstallName, main);
  else if (!std::strcmp(word, "@DBRETRY")) DbRetryMs = static_cast<uint32_t>(std::max(v, 0));
  else if (!std::strcmp(word, "@STOPLIMIT")) StopLimitMs = static_cast<uint32_t>(std::max(v, 0));
  else if (!std::strcmp(word, "@READWAIT")) ReadWaitMs = static_cast<uint32_t>(std::max(v, 0));
  else if (!std::strcmp(word, "@SQL")) {
    Copy(SrvDef[0].sqltype, main);
    Copy(SQLtypeVal, main);
  } else if (!std::strcmp(word, "@PRAGMA")) {
    std::string list = main;
    KeyPar options[kLinePairs];
    if (Syntax(list.data(), options, kLinePairs) < 0) return Stop(why, "syntax error in @PRAGMA");
    for (const KeyPar* p = options; p->key; ++p) StrSetKeyN(EngineOptions, sizeof EngineOptions, p->key, p->value);
  }
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ReadSettingsFile() {
  std::string path = std::string(DataPathVal) + "/Tesmora.ini";
  if (!FileExists(path)) {
    std::string second = std::string(SysConfFolder) + "/Tesmora.ini";
    if (!FileExists(second)) {
      g_missing = "@2" + second + " - файл отсутствует";
      path.clear();
    } else {
      path = second;
    }
  }
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    std::string line, why;
    for (int number = 1; std::getline(in, line); ++number) {
      if (line.size() > 1023) line.resize(1023);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line.empty() || line[0] == ';') continue;
      if (!SettingsLine(line.data(), &why)) {
        // The programs go on with what was read before: say so where it is seen.
        g_stopped = path + ", line " + std::to_string(number) + ": " + why +
                    "; the rest of the file is not read (a comment line starts with ';')";
        g_pending.push_back("@1" + g_stopped);
        break;
      }
    }
  }
  TsEngineInit(SQLtypeVal);
}

// ---- values of a key -------------------------------------------------------

std::string Join(const std::string& parent, const char* name) {
  if (parent.empty()) return name;
  return parent + "\\" + name;
}

bool IsStringType(uint32_t type) { return type == ts::kRegSz || type == ts::kRegExpandSz; }

// The text of a string value: up to its first NUL.
std::string Text(const ts::RegValue& v) { return v.data.substr(0, v.data.find('\0')); }

// Reads a value into buf as the registry would: at most len bytes, strings
// NUL-terminated.
bool ReadValue(const ts::RegNode& key, const char* name, char* buf, uint32_t len) {
  const ts::RegValue* v = key.Value(name);
  if (!v) return false;
  size_t size = v->data.size();
  bool addNul = IsStringType(v->type) && (size == 0 || v->data.back() != '\0');
  if (size + (addNul ? 1 : 0) > len) return false;
  std::memcpy(buf, v->data.data(), size);
  if (addNul) buf[size] = 0;
  return true;
}

// Reads a string value into a global of N bytes. 1 read, 0 absent or not a
// string (the default is then written), -1 present but too long (kept).
template <size_t N>
int ReadString(const ts::RegNode& key, const char* name, char (&global)[N]) {
  const ts::RegValue* v = key.Value(name);
  if (!v || !IsStringType(v->type)) return 0;
  std::string text = Text(*v);
  if (text.size() >= N) {
    DebugMsg("RgInit(): value '%s' is longer than %d characters, not used", name, static_cast<int>(N - 1));
    return -1;
  }
  Copy(global, text.c_str());
  return 1;
}

int CheckValue(ts::RegNode& key, const char* name, uint32_t type, const void* buf, uint32_t len,
               bool& changed) {
  if (!buf) return 0;
  const ts::RegValue* old = key.Value(name);
  std::string data;
  if (type == ts::kRegSz) {
    const char* text = static_cast<const char*>(buf);
    if (old && IsStringType(old->type) && old->data.size() <= 512 && SameText(Text(*old).c_str(), text))
      return 1;
    data.assign(text, std::strlen(text) + 1);
  } else if (type == ts::kRegDword) {
    data.assign(static_cast<const char*>(buf), 4);
    if (old && old->type == ts::kRegDword && old->data == data) return 1;
  } else {
    data.assign(static_cast<const char*>(buf), len);
  }
  key.Set(name, type, std::move(data));
  changed = true;
  return 1;
}

// "Read; created when absent" for a string global.
template <size_t N>
void ReadOrCreate(ts::RegNode& key, const char* name, char (&global)[N], bool& changed) {
  if (ReadString(key, name, global) == 0) CheckValue(key, name, ts::kRegSz, global, 0, changed);
}

// Reads the sealed password `name` into `global`; a plain one left by an
// older installation is read and sealed. An absent value is created from the
// global's default when `create` is set. 0 when a needed write fails.
template <size_t N>
int ReadPassword(ts::RegNode& key, const std::string& keyFile, const char* name, char (&global)[N], bool create,
                 bool& changed, std::string* unopened) {
  std::string label = name;
  std::string error, blob;
  const ts::RegValue* v = key.Value(name);
  if (v && ts::IsProtectedSecret(v->data)) {
    std::string plain;
    if (!ts::UnprotectSecret(keyFile, label, v->data, &plain, &error)) {
      // Logged once the log's folder is there; the stored value stays.
      *unopened += std::string(unopened->empty() ? "" : ", ") + name + " (" + error + ")";
      return 1;
    }
    if (plain.size() < N) Copy(global, plain.c_str());
    return 1;
  }
  bool legacy = false;
  if (v && IsStringType(v->type)) {
    std::string plain = Text(*v);
    if (plain.size() >= N) {
      DebugMsg("RgInit(): value '%s' is longer than %d characters, not used", name, int(N - 1));
      return 1;
    }
    Copy(global, plain.c_str());
    legacy = true;
  }
  if (!legacy && !create) return 1;
  if (!ts::ProtectSecret(keyFile, label, global, &blob, &error)) {
    DebugMsg("RgInit(): can't seal value '%s': %s", name, error.c_str());
    return legacy ? 1 : 0;  // a plain value stays until it can be sealed
  }
  key.Set(name, ts::kRegBinary, blob);
  changed = true;
  return 1;
}

void MakeFolder(std::string path) { CreatePath(path.data()); }

ts::SettingsStore g_store{ts::SettingsStore::DefaultPath()};

// Set by host programs that never make an installation at load.
bool g_requireInstallation = false;
bool g_noInstallation = false;

// The data path the store gives this instance: its key's value, or, while
// the key is absent, that of the key the load would copy ("Tesmora").
std::string StoredDataPath(const ts::RegNode& root, const std::string& keyPath) {
  const ts::RegNode* k = root.Find(keyPath);
  if (!k) k = root.Find("SOFTWARE\\Halvik GmbH\\Tesmora");
  const ts::RegValue* v = k ? k->Value("DataPath") : nullptr;
  return v && IsStringType(v->type) ? Text(*v) : std::string();
}

// Whether the store names an existing data path for this instance; else
// the reason, one line for the user. Nothing is written.
bool Installation(const ts::SettingsStore& from, const ts::RegNode* loaded, std::string* why) {
  const std::string store = from.path();
  const std::string again = "; run `tesmora setup DATAPATH` to make an installation";
  ts::RegNode root;
  std::string error;
  if (!loaded) {
    struct stat st;
    if (::stat(store.c_str(), &st) != 0 && errno == ENOENT) {
      *why = "no installation (no settings store " + store + ")" + again;
      return false;
    }
    if (from.Load(&root, &error) != ts::kRegOk) {
      *why = "the settings store " + store + " cannot be read (" + error + ")";
      return false;
    }
    loaded = &root;
  }
  const std::string path = StoredDataPath(*loaded, RgSettingsKey().path);
  if (path.empty()) {
    *why = "no installation (the settings store " + store + " names no data path for instance " +
           std::to_string(LicenzNumb) + ")" + again;
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "the data path " + path + " does not exist (settings store " + store + ", instance " +
           std::to_string(LicenzNumb) + "); bring it back, or run `tesmora setup DATAPATH` to make an installation";
    return false;
  }
  return true;
}

}  // namespace

TS_EXPORT void RgRequireInstallation(int on) { g_requireInstallation = on != 0; }

TS_EXPORT int RgSettingsFileStopped(char* why, uint32_t len) {
  if (why && len) std::snprintf(why, len, "%s", g_stopped.c_str());
  return g_stopped.empty() ? 0 : 1;
}

TS_EXPORT int RgInstallation(char* why, uint32_t len) {
  try {
    std::string text;
    const bool ok = Installation(ts::SettingsStore(ts::SettingsStore::DefaultPath()), nullptr, &text);
    if (why && len) std::snprintf(why, len, "%s", text.c_str());
    return ok ? 1 : 0;
  } catch (const std::exception& e) {
    if (why && len) std::snprintf(why, len, "%s", e.what());
    return 0;
  }
}

bool RgNoInstallation() { return g_noInstallation; }

ts::SettingsStore& RgStore() { return g_store; }

RgKey RgSettingsKey() {
  char path[64];
  std::snprintf(path, sizeof path, "SOFTWARE\\Halvik GmbH\\Tesmora%d", LicenzNumb);
  return RgKey{&g_store, path};
}

int RgInit() {
  g_noInstallation = false;
  g_pending.clear();
  g_missing.clear();
  g_stopped.clear();
  ResetDefaults();
  ReadSettingsFile();

  g_store = ts::SettingsStore(ts::SettingsStore::DefaultPath());
  RgKey key = RgSettingsKey();
  std::string error;
  ts::RegNode current;
  int rc = g_store.Load(&current, &error);
  if (rc == ts::kRegOk && g_requireInstallation && !Installation(g_store, &current, &error)) {
    // Without an installation nothing is made: no key, no folder, no log.
    DebugMsg("RgInit(): %s", error.c_str());
    g_noInstallation = true;
    g_pending.clear();
    return 0;
  }
  if (rc == ts::kRegOk && !current.Find(key.path)) {
    RgKey company{&g_store, "SOFTWARE\\Halvik GmbH"};
    rc = g_store.CreateKey(company.path);
    if (rc == ts::kRegOk)
      CopyKey(company, company, "Tesmora", key.path.substr(company.path.size() + 1).c_str());
  }
  if (rc != ts::kRegOk) {
    DebugMsg("RgInit(): settings store %s: error %d %s", g_store.path().c_str(), rc, error.c_str());
    g_noInstallation = true;  // no data path known: nothing to log into
    g_pending.clear();
    return 0;
  }

  std::string keyFile = g_store.KeyPath();
  std::string unopened;
  rc = g_store.Update(
      [&](ts::RegNode& root, bool& changed) {
        if (!root.Find(key.path) || !root.Find(key.path + "\\MyReg")) changed = true;
        ts::RegNode& k = root.Make(key.path);
        root.Make(key.path + "\\MyReg");

        ReadOrCreate(k, "DataPath", DataPathVal, changed);
        if (!ReadValue(k, "Dependencies", Dependencies, sizeof Dependencies) && !k.Value("Dependencies"))
          CheckValue(k, "Dependencies", ts::kRegMultiSz, Dependencies, sizeof Dependencies, changed);
        ReadOrCreate(k, "PattPath", PattPath, changed);
        ReadOrCreate(k, "ArcPath", ArcPath, changed);
        ReadOrCreate(k, "WebRoot", WebRoot, changed);
        CheckValue(k, "Version", ts::kRegSz, "1.0", 0, changed);
        char sqlType[sizeof SQLtypeVal];
        Copy(sqlType, SQLtypeVal);
        strupc(sqlType);
        CheckValue(k, "SQLtype", ts::kRegSz, sqlType, 0, changed);
        CheckValue(k, "Server", ts::kRegSz, ServerVal, 0, changed);
        CheckValue(k, "RAS", ts::kRegSz, RasVal, 0, changed);
        const ts::RegValue* lang = k.Value("Language");
        if (lang && lang->type == ts::kRegDword && lang->data.size() == 4)
          std::memcpy(&LanguageVal, lang->data.data(), 4);
        else
          CheckValue(k, "Language", ts::kRegDword, &LanguageVal, 4, changed);
        ReadOrCreate(k, "User", DBUser, changed);
        const ts::RegValue* repair = k.Value("RepairDSN");
        if (repair && repair->type == ts::kRegDword && repair->data.size() == 4)
          std::memcpy(&RepairDSN, repair->data.data(), 4);
        if (!ReadPassword(k, keyFile, kAdminPasswordName, DBAdminPassword, false, changed, &unopened))
          return ts::kRegCantWrite;
        return ReadPassword(k, keyFile, kPasswordName, DBPassword, true, changed, &unopened) ? ts::kRegOk
                                                                                            : ts::kRegCantWrite;
      },
      &error);
  if (rc != ts::kRegOk) {
    DebugMsg("RgInit(): settings store %s: error %d %s", g_store.path().c_str(), rc, error.c_str());
    return 0;
  }

  MakeFolder(DataPathVal);
  for (const char* sub : {"Settings", "Logs", "Reports", "Xml"}) MakeFolder(std::string(DataPathVal) + "/" + sub);
  MakeFolder(PattPath);
  MakeFolder(ArcPath);
  if (!g_missing.empty() && ServerProgram()) FormatLog(7, "%s", g_missing.c_str());
  for (const std::string& text : g_pending) FormatLog(7, "%s", text.c_str());
  g_pending.clear();
  if (!unopened.empty())
    FormatLog(7, "@2Sealed settings can't be opened: %s; %s was replaced or belongs to another installation; "
                 "the database login uses its default password",
              unopened.c_str(), keyFile.c_str());
  return 1;
}

TS_EXPORT int RgGet(const char* name, char* buf, uint32_t len) {
  try {
    if (!name || !buf || SameText(name, kPasswordName) || SameText(name, kAdminPasswordName)) return 0;
    RgKey key = RgSettingsKey();
    if (len == 0xFFFFFFFFu) return RgCheckKey(key, name, ts::kRegSz, buf, 0);
    ts::RegNode root;
    if (key.store->Load(&root) != ts::kRegOk) return 0;
    const ts::RegNode* k = root.Find(key.path);
    return k && ReadValue(*k, name, buf, len) ? 1 : 0;
  } catch (const std::exception& e) {
    DebugMsg("RgGet(%s): %s", name, e.what());
    return 0;
  }
}

int RgCheckKey(const RgKey& key, const char* name, uint32_t type, const void* buf, uint32_t len) {
  return RgCheckKey2(key, name, type, const_cast<void*>(buf), len, true);
}

int RgCheckKey2(const RgKey& key, const char* name, uint32_t type, void* buf, uint32_t len, bool force) {
  if (!key.store || !name || !buf) return 0;
  int result = 0;
  int rc = key.store->Update([&](ts::RegNode& root, bool& changed) {
    ts::RegNode* k = root.Find(key.path);
    if (!k) return ts::kRegNotFound;
    if (!force) {
      const ts::RegValue* old = k->Value(name);
      bool sameType = old && (old->type == type || (IsStringType(type) && IsStringType(old->type)));
      uint32_t room = type == ts::kRegDword ? 4 : len;
      if (sameType && ReadValue(*k, name, static_cast<char*>(buf), room)) {
        result = 1;
        return ts::kRegOk;
      }
    }
    result = CheckValue(*k, name, type, buf, len, changed);
    return ts::kRegOk;
  });
  return rc == ts::kRegOk ? result : 0;
}

int CopyKey(const RgKey& srcParent, const RgKey& dstParent, const char* src, const char* dst) {
  if (!srcParent.store || !dstParent.store || !src || !dst || !*dst) return ts::kRegInvalidParameter;
  std::string srcPath = Join(srcParent.path, src), dstPath = Join(dstParent.path, dst);
  struct Merge {
    static void Into(ts::RegNode& to, const ts::RegNode& from) {
      for (const ts::RegNode& sub : from.keys) Into(to.Make(sub.name), sub);
      for (const ts::RegValue& v : from.values) to.Set(v.name, v.type, v.data);
    }
  };
  ts::RegNode copy;
  if (srcParent.store != dstParent.store) {
    ts::RegNode root;
    if (int rc = srcParent.store->Load(&root)) return rc;
    const ts::RegNode* s = root.Find(srcPath);
    if (!s) return ts::kRegNotFound;
    copy = *s;
  }
  bool sameStore = srcParent.store == dstParent.store;
  return dstParent.store->Update([&](ts::RegNode& root, bool& changed) {
    if (!root.Find(dstParent.path)) return ts::kRegNotFound;
    if (sameStore) {
      const ts::RegNode* s = root.Find(srcPath);
      if (!s) return ts::kRegNotFound;
      copy = *s;  // taken before the target exists, so a copy into itself ends
    }
    Merge::Into(root.Make(dstPath), copy);
    changed = true;
    return ts::kRegOk;
  });
}

int DeleteKey(const RgKey& parent, const char* name) {
  if (!parent.store || !name || !*name) return ts::kRegInvalidParameter;
  return parent.store->DeleteKey(Join(parent.path, name));
}

_srvdef* GetServer(const char* name) {
  if (!name || !*name) return nSrvDef > 0 ? &SrvDef[0] : nullptr;
  _srvdef* def = nullptr;
  for (int i = 0; i < nSrvDef && i < kMaxSrvDef; ++i)
    if (strcasecmp(SrvDef[i].name, name) == 0 || (SrvDef[i].addr[0] && strcasecmp(SrvDef[i].addr, name) == 0))
      def = &SrvDef[i];
  return def;
}
