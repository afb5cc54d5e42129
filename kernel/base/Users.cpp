// Users, rights and login.
#include "base/Users.h"

#include <errno.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <strings.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "db/CheckDBfull.h"
#include "Cp1251.h"
#include "base/Log.h"
#include "MachineSecret.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/Tesmora.h"
#include "TsError.h"
#include "base/UiHost.h"
#include "db/tesmoradb.h"

// Keeps the users of the configuration database, checks their passwords and decides what the
// current user may do. GetPswList() copies the active rows of TB_User into Psw, leaving out those
// whose check word doesn't fit; GetCurUser() then looks in that copy. A login, by dialog or by
// text, ends in PasswordMatches() and SetCurrent(), which sets CurUserId. AddUser() and AccEdit()
// write rows only while CurUserId names a loaded user with the right to edit users. The exports
// that use the table, the cached key or the current user take gMutex first, and the table must be
// loaded before rights can be found in it.
psw Psw[kMaxPsw];
// Entries of Psw in use. Setting it to 0 is how the table is emptied, so entries from nPsw on may
// still hold old users.
int nPsw;
// Highest id among the loaded rows, not among all rows of TB_User. AddUser2DB() inserts above it
// and updates up to it.
uint32_t mxUserId;

namespace {

// Recursive because the exports nest: GetRights() holds it while the dialog calls AccEdit(), and
// AddUser() holds it while it calls GetRights().
std::recursive_mutex gMutex;
char DlgTitul[128];
// Shorter than psw::Name, so the name of a dialog login is cut to 31 characters here.
char UserName[32];
std::string gSecret;  // the installation's key for check words, once read

// Under another name Secret() would find no key and make a new one, and then the check words
// already stored in TB_User would no longer fit.
constexpr const char* kSecretName = "UserKey";
constexpr size_t kSecretLen = 32;

// Cuts the text to size - 1 characters and ends it with NUL; a null source gives an empty text.
void Copy(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src ? src : ""); }

// Fills the whole buffer or returns false. getrandom() may deliver fewer bytes than asked for or
// be interrupted by a signal, hence the loop.
bool Random(unsigned char* out, size_t len) {
  while (len > 0) {
    ssize_t n = getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// ---- stored password form: "$", a cost letter, salt and hash in base64 ----

constexpr size_t kSaltLen = 6, kHashLen = 16, kFormLen = 32;
constexpr char kDefaultCost = 'G';  // 2^16 iterations
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes no padding: 6 bytes are 48 bits and give 8 characters; 16 bytes are 128 bits and give 21
// characters plus one for the last 2 bits, 22 in all. Bits shifted out of the top of acc were
// already written.
std::string B64(const unsigned char* p, size_t n) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kB64[(acc >> bits) & 63];
    }
  }
  // The bits left over go to the top of the last character; 2 bits are shifted left by 4 and the
  // rest is zero.
  if (bits > 0) out += kB64[(acc << (6 - bits)) & 63];
  return out;
}

// Reverses B64() and fails on a foreign character or when fewer than n bytes come out. For 22
// characters it gets 132 bits, of which 128 fill the 16 bytes and the last 4 are dropped.
bool UnB64(const char* s, size_t chars, unsigned char* out, size_t n) {
  uint32_t acc = 0;
  int bits = 0;
  size_t k = 0;
  for (size_t i = 0; i < chars; ++i) {
    const char* at = std::strchr(kB64, s[i]);
    // strchr() also finds the terminating NUL of kB64, so a NUL in the input has to be refused
    // separately.
    if (!s[i] || !at) return false;
    acc = (acc << 6) | static_cast<uint32_t>(at - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (k < n) out[k++] = static_cast<unsigned char>(acc >> bits);
    }
  }
  return k == n;
}

// What of a password counts: the first 10 characters without trailing blanks.
std::string Significant(const char* password) {
  // Cutting comes before trimming because the cut can leave a blank at the end: "abcdefghi xyz"
  // becomes "abcdefghi " and then "abcdefghi". Hashing and checking both pass through here, so a
  // change would make stored passwords fail.
  std::string p = password ? password : "";
  if (p.size() > 10) p.resize(10);
  while (!p.empty() && p.back() == ' ') p.pop_back();
  return p;
}

// Expects kSaltLen bytes of salt and room for kHashLen bytes in out. The iterations are a power of
// two taken from the cost letter: 'G' - 'A' + 10 = 16 gives 65536. The letter must be checked
// before the call, since it sets the shift.
bool Derive(const std::string& password, const unsigned char* salt, char cost, unsigned char* out) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  mbedtls_md_context_t ctx;
  // Must precede everything that can fail, because mbedtls_md_free() runs on every path.
  mbedtls_md_init(&ctx);
  bool ok = info && mbedtls_md_setup(&ctx, info, 1) == 0 &&
            mbedtls_pkcs5_pbkdf2_hmac(&ctx, reinterpret_cast<const unsigned char*>(password.data()),
                                      password.size(), salt, kSaltLen, 1u << (cost - 'A' + 10),
                                      static_cast<uint32_t>(kHashLen), out) == 0;
  mbedtls_md_free(&ctx);
  return ok;
}

// ---- the installation's secrets in the settings store ----

// Reads a sealed value of the installation's key: 1 read, 0 absent (stored
// sealed from `fresh` when given, then 1), -1 unreadable. A value that can't
// be opened (another machine.key) is logged and left as it is.
int SealedValue(const char* name, std::string* plain, const std::string* fresh) {
  RgKey key = RgSettingsKey();
  std::string keyFile = key.store->KeyPath();
  bool found = false, sealed = false;
  std::string error;
  int rc = key.store->Update(
      [&](ts::RegNode& root, bool& changed) {
        ts::RegNode& k = root.Make(key.path);
        const ts::RegValue* v = k.Value(name);
        // A value that is already sealed is only opened. An unsealed value that is not a string
        // counts as absent: it is replaced by `fresh`, or left alone when there is none.
        if (v && ts::IsProtectedSecret(v->data)) {
          sealed = true;
          if (!ts::UnprotectSecret(keyFile, name, v->data, plain, &error)) return ts::kRegCantRead;
          found = true;
          return ts::kRegOk;
        }
        std::string value;
        if (v && (v->type == ts::kRegSz || v->type == ts::kRegExpandSz)) {
          value.assign(v->data.c_str());  // a plain value: sealed from now on
        } else if (fresh) {
          value = *fresh;
        } else {
          return ts::kRegOk;
        }
        std::string blob;
        // Sealing comes before Set(), so when it fails a plain value stays in the tree as it was.
        if (!ts::ProtectSecret(keyFile, name, value, &blob, &error)) return ts::kRegCantWrite;
        k.Set(name, ts::kRegBinary, blob);
        changed = true;
        *plain = value;
        found = true;
        return ts::kRegOk;
      },
      &error);
  if (rc == ts::kRegOk) return found ? 1 : 0;
  // The flag is set before the opening is tried, which lets the log tell a value sealed with
  // another key from a store that can't be read or written.
  if (sealed)
    FormatLog(1, "Sealed setting '%s' can't be opened (%s): %s was replaced or belongs to another installation",
              name, error.c_str(), keyFile.c_str());
  else
    FormatLog(1, "Setting '%s' can't be read or written: %s", name, error.c_str());
  return -1;
}

// Gets the key from the settings store on the first call and from gSecret afterwards. The random
// bytes are stored only when no key exists yet. A failure is not cached, so the next call tries
// again. The caller holds gMutex.
bool Secret(std::string* out) {
  if (gSecret.empty()) {
    unsigned char bytes[kSecretLen];
    if (!Random(bytes, sizeof bytes)) return false;
    const std::string fresh(reinterpret_cast<char*>(bytes), sizeof bytes);
    std::string s;
    if (SealedValue(kSecretName, &s, &fresh) != 1 || s.size() < 16) return false;
    gSecret = s;
  }
  *out = gSecret;
  return true;
}

// A new initial password: 10 letters and digits (what of a password counts),
// none that reads like another.
bool NewPassword(std::string* out) {
  static constexpr char kChars[] = "abcdefghijkmnpqrstuvwxyzACDEFGHJKLMNPQRTUVWXY345679";
  constexpr unsigned kCount = sizeof kChars - 1;
  out->clear();
  while (out->size() < 10) {
    unsigned char b;
    if (!Random(&b, 1)) return false;
    // With the 51 characters of kChars, 256 % 51 is 1, so only the byte 255 is drawn again; the
    // other 255 values give each character exactly 5 chances.
    if (b >= 256 - 256 % kCount) continue;  // no bias toward the first characters
    out->push_back(kChars[b % kCount]);
  }
  return true;
}

// ---- AccEdit tables ----

enum Kind { kNone, kInt, kText };

// One attribute AccEdit() can reach. A numeric one is passed as int* and has max 0; for text, max
// counts characters without the NUL.
struct Attr {
  const char* column;
  Kind kind;
  size_t max;  // longest text handed out or written
};

// Indexed by the low four bits of the operation, so the order must follow the kAttr constants. The
// 16 entries cover every index; those not listed have a null column and are refused as bad
// attributes. Number 0 reads the Name column as a number.
const Attr kUserAttrs[16] = {
    {"Name", kInt, 0},   {"Rights", kInt, 0},   {"Name", kText, 63},   {"ShName", kText, 63},
    {"UserId", kInt, 0}, {"Passw", kText, 63},  {"GroupId", kInt, 0},  {"Exist", kInt, 0},
};
const Attr kGroupAttrs[16] = {
    {"Name", kInt, 0},      {nullptr, kNone, 0}, {"Name", kText, 127}, {"Description", kText, 255},
    {nullptr, kNone, 0},    {nullptr, kNone, 0}, {nullptr, kNone, 0},  {"Exist", kInt, 0},
};

// Thrown by AccEditLocked() and turned by AccEdit() into its result and error text. The text is
// kept as a pointer, so it must be a literal.
struct AccFail {
  int result;
  const char* text;
};

// Makes the user current without any check; callers have to verify the password first. Logging in
// again as the same user is not logged.
void SetCurrent(uint32_t id, const char* name) {
  if (static_cast<int>(id) != CurUserId) FormatLog(1, "Active user is %s (UsrId=%d)", name, static_cast<int>(id));
  CurUserId = static_cast<int>(id);
}

// Loads the table from TesmoraCNF; false (table empty) when it can't be read.
bool LoadUsers() {
  try {
    tesmora db;
    db.Open("TesmoraCNF");
    GetPswList(&db);
    return true;
  } catch (const std::exception& e) {
    // GetPswList() can throw after it has loaded some rows. Emptying the table here means that
    // nobody keeps rights from a partial or earlier load.
    nPsw = 0;
    mxUserId = 0;
    FormatLog(1, "GetPswList(): %s", e.what());
    return false;
  }
}

// Asks the loaded table, not the database: a current user whose row was not loaded may edit
// nothing.
bool HoldsEditUser() {
  psw* u = GetCurUser(CurUserId);
  return u && (u->Rights & kRightEditUser);
}

// Does the work of AccEdit() with gMutex held, and reports refusals by throwing AccFail. The
// operation is split by bits: 0x20000001 is an update (0x20000000) of table 0, attribute 1, the
// rights of a user.
int AccEditLocked(uint32_t operation, int id, void* value) {
  const uint32_t op = operation & 0xF0000000u;
  const uint32_t table = (operation >> 24) & 0xF;
  const uint32_t attrNo = operation & 0xF;
  const Attr* attrs = table == 0 ? kUserAttrs : table == 1 ? kGroupAttrs : nullptr;
  const Attr a = attrs ? attrs[attrNo] : Attr{nullptr, kNone, 0};
  // Also stops table numbers above 1, which have no attribute list. Even a delete needs a valid
  // attribute, as the column is named in the query that looks for the record.
  if (!a.column || (op == kAccCheckPassword && table != 0)) throw AccFail{-1, "[1] Bad attribute"};
  const bool write = op == kAccInsert || op == kAccDelete || op == kAccUpdate;
  if (write && !HoldsEditUser()) throw AccFail{-1, "[6] access denied"};
  // These operations read *value. For get and next a null value is allowed, and just the id is
  // returned.
  if ((op == kAccInsert || op == kAccUpdate || op == kAccFind || op == kAccCheckPassword) && !value)
    throw AccFail{-1, "unknown error"};

  const char* tbl = table == 0 ? "TB_USER" : "TB_GROUPS";
  const char* idCol = table == 0 ? "UserId" : "GroupId";
  const bool passw = table == 0 && attrNo == kAttrPassw;
  const bool rights = table == 0 && attrNo == kAttrRights;
  const bool sameCol = std::strcmp(a.column, idCol) == 0;
  // Rights are granted only as far as the editing user holds them, as AddUser does.
  uint32_t granted = 0;
  // Bits the editor lacks are dropped silently: an editor with 0x3 who asks for 0x6 grants 0x2.
  // GetCurUser() finds a row here, because HoldsEditUser() has just passed for these writes.
  if (rights && (op == kAccInsert || op == kAccUpdate))
    granted = static_cast<uint32_t>(*static_cast<int*>(value)) & GetCurUser(CurUserId)->Rights;
  auto valueSql = [&]() {
    if (rights) return std::to_string(static_cast<int>(granted));
    if (a.kind == kInt) return std::to_string(*static_cast<int*>(value));
    if (passw) return SqlQuote(HashPassword(static_cast<const char*>(value)).c_str(), 63);
    return SqlQuote(static_cast<const char*>(value), a.max);
  };
  // Hands column 2 to the caller, whose text buffer must hold a.max + 1 bytes, 64 for a user's
  // name. For the password column the text is empty, so the stored form doesn't leave through
  // AccEdit().
  auto putValue = [&](tesmora& db) {
    if (!value) return;
    if (a.kind == kInt) {
      *static_cast<int*>(value) = static_cast<int>(std::strtol(db.GetString(2), nullptr, 10));
    } else {
      Copy(static_cast<char*>(value), a.max + 1, passw ? "" : db.GetString(2));
    }
  };
  // Any statement that writes Rights must write this word to RightsCS as well, or GetPswList()
  // will skip the row as corrupted.
  auto checkWord = [&](int userId, uint32_t r) {
    int32_t w = 0;
    if (!RightsCheckWord(r, static_cast<uint32_t>(userId), &w)) throw AccFail{-1, "unknown error"};
    return w;
  };

  _VerifyDB(nullptr);
  tesmora db;
  db.Open("TesmoraCNF");
  if (op == kAccInsert) {
    std::string v = sameCol ? "" : valueSql();  // the value is ready before the id is taken
    int newId = db.GetNewId(tbl, idCol);
    if (newId <= 0) throw AccFail{0, "[2] GetNewId() error"};
    // For the id attribute the caller's value is not used; the new row just gets the next id.
    if (sameCol) {
      db.Execute("INSERT INTO %s(%s) VALUES(%d)", tbl, idCol, newId);
    } else if (rights) {
      db.Execute("INSERT INTO %s(%s,%s,RightsCS) VALUES(%d,%s,%d)", tbl, idCol, a.column, newId, v.c_str(),
                 checkWord(newId, granted));
    } else {
      db.Execute("INSERT INTO %s(%s,%s) VALUES(%d,%s)", tbl, idCol, a.column, newId, v.c_str());
    }
    return newId;
  }
  if (op == kAccNext || op == kAccFind) {
    // Only ids above the given one are searched, in rising order. Callers start with 0 and pass
    // the last result back in to go on; 0 means there are no more.
    db.Execute("SELECT %s,%s FROM %s WHERE %s>%d ORDER BY %s", idCol, a.column, tbl, idCol, id, idCol);
    std::string want;
    if (op == kAccFind)
      want = a.kind == kInt ? std::to_string(*static_cast<int*>(value)) : static_cast<const char*>(value);
    while (db.Fetch() == 0) {
      int rowId = db.GetInt(1);
      if (op == kAccNext) {
        putValue(db);
        return rowId;
      }
      // Numbers are compared as decimal text, names without regard to case. The password column
      // matches nothing.
      if (!passw && Cp1251StrICmp(db.GetString(2), want.c_str()) == 0) return rowId;
    }
    return 0;
  }
  if (op == kAccCheckPassword) {
    db.Execute("SELECT %s,Passw FROM %s WHERE %s=%d", idCol, tbl, idCol, id);
    if (db.Fetch() != 0) throw AccFail{0, "[4] record no exist"};
    std::string stored = db.GetString(2);
    if (!PasswordMatches(static_cast<const char*>(value), stored.c_str())) throw AccFail{0, "[5] bad password"};
    return id;
  }
  // Read before writing, so that an update or delete of a missing record is reported instead of
  // passing unnoticed. Operations above check password do nothing more than this.
  db.Execute("SELECT %s,%s FROM %s WHERE %s=%d", idCol, a.column, tbl, idCol, id);
  if (db.Fetch() != 0) throw AccFail{-1, "[3] record absent"};
  if (op == kAccGet) {
    putValue(db);
  } else if (op == kAccDelete) {
    db.Execute("DELETE FROM %s WHERE %s=%d", tbl, idCol, id);
  } else if (op == kAccUpdate) {
    std::string v = valueSql();
    if (rights) {
      db.Execute("UPDATE %s SET %s=%s,RightsCS=%d WHERE %s=%d", tbl, a.column, v.c_str(),
                 checkWord(id, granted), idCol, id);
    } else {
      db.Execute("UPDATE %s SET %s=%s WHERE %s=%d", tbl, a.column, v.c_str(), idCol, id);
    }
  }
  return id;
}

}  // namespace

// ---- passwords and check words ----

std::string HashPassword(const char* password) {
  // The salt is new on each call, so one password gives different stored forms; compare with
  // PasswordMatches(), not as text.
  unsigned char salt[kSaltLen], hash[kHashLen];
  if (!Random(salt, sizeof salt) || !Derive(Significant(password), salt, kDefaultCost, hash))
    throw TsError("HashPassword(): no random bytes or hash");
  // 1 + 1 + 8 + 22 characters make up kFormLen, 32, which PasswordMatches() demands exactly.
  std::string out = std::string("$") + kDefaultCost + B64(salt, sizeof salt) + B64(hash, sizeof hash);
  return out;
}

bool PasswordMatches(const char* password, const char* stored) {
  if (!stored || std::strlen(stored) != kFormLen || stored[0] != '$') return false;
  // The cost comes from the stored form, so passwords hashed earlier can still be checked after
  // kDefaultCost changes. The limits keep the shift in Derive() in range and the work between 2^10
  // and 2^21 iterations.
  const char cost = stored[1];
  if (cost < 'A' || cost > 'L') return false;
  unsigned char salt[kSaltLen], want[kHashLen], got[kHashLen];
  if (!UnB64(stored + 2, 8, salt, sizeof salt) || !UnB64(stored + 10, 22, want, sizeof want)) return false;
  if (!Derive(Significant(password), salt, cost, got)) return false;
  unsigned char diff = 0;
  // Gathers the differences of all bytes rather than stopping at the first, so the time taken
  // doesn't show how much of the hash agreed.
  for (size_t i = 0; i < kHashLen; ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

bool RightsCheckWord(uint32_t rights, uint32_t userId, int32_t* word) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  std::string key;
  if (!Secret(&key)) return false;
  // The message is the 7 letters, then id and rights, each with its lowest byte first: id 1 with
  // 0x7FFFFFFF gives 01 00 00 00 FF FF FF 7F. The id is included so that a word copied to another
  // user's row doesn't fit. Changing this layout would invalidate the stored rows.
  unsigned char msg[15] = {'T', 'B', '_', 'U', 's', 'e', 'r'};
  for (int i = 0; i < 4; ++i) {
    msg[7 + i] = static_cast<unsigned char>(userId >> (8 * i));
    msg[11 + i] = static_cast<unsigned char>(rights >> (8 * i));
  }
  unsigned char mac[32];
  if (mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const unsigned char*>(key.data()),
                      key.size(), msg, sizeof msg, mac) != 0)
    return false;
  uint32_t w = 0;
  // Only the first 4 of the 32 bytes are kept, to fit an integer column; 01 02 03 04 becomes
  // 0x04030201.
  for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(mac[i]) << (8 * i);
  *word = static_cast<int32_t>(w);
  return true;
}

// ---- the user table ----

psw* GetCurUser(int id) {
  // The result points into Psw. The next GetPswList() refills that array, so look the user up
  // again after a reload.
  if (id < 1) return nullptr;
  for (int i = 0; i < nPsw; ++i)
    if (Psw[i].UserId == static_cast<uint32_t>(id)) return &Psw[i];
  return nullptr;
}

void GetPswList(tesmora* db) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  nPsw = 0;
  mxUserId = 0;
  if (!db) throw TsError("GetPswList(): no session");
  db->Execute("SELECT UserId,Name,ShName,Passw,Rights,Exist,RightsCS FROM TB_User WHERE Exist=1");
  while (db->Fetch() == 0) {
    // Rows beyond kMaxPsw are not loaded, and their users count as absent. Skipped corrupted rows
    // take no place.
    if (nPsw >= kMaxPsw) break;
    psw u{};
    u.UserId = static_cast<uint32_t>(db->GetInt(1));
    Copy(u.Name, sizeof u.Name, db->GetString(2));
    Copy(u.ShName, sizeof u.ShName, db->GetString(3));
    Copy(u.Passw, sizeof u.Passw, db->GetString(4));
    u.Rights = static_cast<uint32_t>(db->GetInt(5));
    u.Exist = static_cast<uint32_t>(db->GetInt(6));
    const int32_t stored = db->GetInt(7);
    int32_t word = 0;
    // Without the key no row can be judged, so loading fails as a whole instead of calling every
    // row corrupted.
    if (!RightsCheckWord(u.Rights, u.UserId, &word)) throw TsError("no key for the users' check words");
    if (word != stored) {
      FormatLog(1, "'%s' rights is corrupted!", u.Name);
      continue;
    }
    Psw[nPsw++] = u;
    if (u.UserId > mxUserId) mxUserId = u.UserId;
  }
  if (nPsw > 0) return;

  // The primary user only for a table without any row.
  db->Execute("SELECT COUNT(*) FROM TB_User");
  // nPsw is also 0 when all rows are inactive or corrupted. The count keeps such a table from
  // getting a new primary user with full rights.
  if (db->Fetch() != 0 || db->GetInt(1) != 0) return;
  // There is no built-in password: the primary user comes only with the
  // installation's own initial password (made by its set-up or first start).
  std::string initial;
  // No `fresh` is passed, so loading the table doesn't invent a password; MakeInitialPassword()
  // does that.
  const int configured = SealedValue(kSupervisorPasswordName, &initial, nullptr);
  if (configured < 0) throw TsError("the primary user's initial password can't be read");
  if (configured == 0 || initial.empty()) {
    FormatLog(1, "No primary user: setting '%s' is absent (run 'tesmora setup' or start TesmoraHost)",
              kSupervisorPasswordName);
    return;
  }
  std::string stored = HashPassword(initial.c_str());
  int32_t word = 0;
  if (!RightsCheckWord(kRightsAll, 1, &word)) throw TsError("no key for the users' check words");
  // Errors are to come back as a result here, so that a failed insert is only logged and the table
  // stays empty. The caller's setting is put back afterwards.
  const int throws = db->Throws();
  db->SetThrow(0);
  int ok = db->Execute(
      "INSERT INTO TB_User(UserId,Name,ShName,Passw,Rights,Exist,RightsCS) VALUES(1,'Supervisor','SU',%s,%d,1,%d)",
      SqlQuote(stored.c_str(), 63).c_str(), static_cast<int>(kRightsAll), word);
  db->SetThrow(throws);
  if (!ok) {
    FormatLog(1, "GetPswList(): %s", db->Error());
    return;
  }
  FormatLog(1, "Add primary user 'Supervisor' (UsrId=1)");
  psw su{};
  su.UserId = 1;
  Copy(su.Name, sizeof su.Name, "Supervisor");
  Copy(su.ShName, sizeof su.ShName, "SU");
  Copy(su.Passw, sizeof su.Passw, stored.c_str());
  su.Rights = kRightsAll;
  su.Exist = 1;
  Psw[nPsw++] = su;
  mxUserId = 1;
}

namespace {

// True when a valid row of TB_User holds EDITUSER: such an installation can
// make its users itself and needs no initial password. A database that
// can't be read has none.
bool HasUserEditor() {
  tesmora db;
  db.SetThrow(0);
  if (!db.Open("TesmoraCNF")) return false;
  bool table = false;
  // Looks for the table by name first, as a new database may not have TB_User yet.
  for (int i = 0; i < db.TableCount(); ++i) table = table || Cp1251StrICmp(db.TableName(i), "TB_User") == 0;
  if (!table || !db.Execute("SELECT UserId,Rights,RightsCS FROM TB_User WHERE Exist=1")) return false;
  while (db.Fetch() == 0) {
    const uint32_t id = static_cast<uint32_t>(db.GetInt(1)), rights = static_cast<uint32_t>(db.GetInt(2));
    int32_t word = 0;
    // The check word must fit too: GetPswList() would skip a row with altered rights, so it can't
    // count as an editor.
    if ((rights & kRightEditUser) && RightsCheckWord(rights, id, &word) && word == db.GetInt(3)) return true;
  }
  return false;
}

}  // namespace

TS_EXPORT int MakeInitialPassword(char* buffer, uint32_t size) {
  if (buffer && size) buffer[0] = 0;
  if (TsStartError()) return -1;
  try {
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    if (HasUserEditor()) return 0;
    std::string fresh, value;
    if (!NewPassword(&fresh)) throw TsError("no random bytes");
    const int rc = SealedValue(kSupervisorPasswordName, &value, &fresh);
    if (rc < 0) return -1;
    // SealedValue() returns 1 both for a password it found and for one it just stored; only the
    // comparison with the fresh text tells them apart.
    if (value != fresh) return 0;  // one was configured already
    FormatLog(1, "Initial password of the primary user 'Supervisor' made");
    // The password takes 11 bytes with its NUL; a smaller buffer gets it cut. The log line above
    // leaves it out on purpose, since the log is kept.
    if (buffer && size) Copy(buffer, size, value.c_str());
    return 1;
  } catch (const std::exception& e) {
    FormatLog(1, "MakeInitialPassword(): %s", e.what());
    return -1;
  }
}

int AddUser2DB(tesmora* db, int id, const char* name, const char* shortName, const char* storedPassword,
               uint32_t rights, int exist) {
  if (!db || id < 1) return 0;
  int32_t word = 0;
  if (!RightsCheckWord(rights, static_cast<uint32_t>(id), &word)) return 0;
  const int throws = db->Throws();
  db->SetThrow(0);
  const std::string n = SqlQuote(name, 63), s = SqlQuote(shortName, 63), p = SqlQuote(storedPassword, 63);
  // Relies on mxUserId, so GetPswList() should have run on this database just before. With a
  // highest loaded id of 3 and an inactive row 5, id 5 counts as an insert, and the query below
  // then finds the row and refuses.
  const bool insert = static_cast<uint32_t>(id) > mxUserId;
  int ok;
  if (insert && db->Execute("SELECT UserId FROM TB_User WHERE UserId=%d", id) && db->Fetch() == 0) {
    // A row the table did not load (inactive or corrupted) holds the id: the
    // engine would replace it.
    db->SetThrow(throws);
    DebugMsg("AddUser2DB(): UserId=%d is taken", id);
    return 0;
  }
  if (insert) {
    ok = db->Execute("INSERT INTO TB_User(UserId,Name,ShName,Passw,Rights,Exist,RightsCS) VALUES(%d,%s,%s,%s,%d,%d,%d)",
                     id, n.c_str(), s.c_str(), p.c_str(), static_cast<int>(rights), exist, word);
  } else {
    // Name is not updated: a user found by AddUser() in another letter case keeps the stored
    // spelling. Psw isn't touched either, so the change shows after the next load.
    ok = db->Execute("UPDATE TB_User SET ShName=%s,Passw=%s,Rights=%d,Exist=%d,RightsCS=%d WHERE UserId=%d",
                     s.c_str(), p.c_str(), static_cast<int>(rights), exist, word, id);
  }
  db->SetThrow(throws);
  if (!ok) {
    DebugMsg("AddUser2DB(): %s", db->Error());
    return 0;
  }
  FormatLog(1, insert ? "Add account for user %s (UsrId=%d)" : "Update account for user %s (UsrId=%d)",
            name ? name : "", id);
  return 1;
}

// ---- the login dialog ----

LoginDlg::LoginDlg(const char* title) {
  caption_ = title ? title : "";
  char name[64];
  // Walks the rows through AccEdit(), which returns 0 after the last one and -1 on an error; both
  // end the loop. The list therefore comes from the database rather than from Psw.
  for (int id = AccEdit(kAccNext | kAttrName, 0, name, nullptr); id > 0;
       id = AccEdit(kAccNext | kAttrName, id, name, nullptr)) {
    int exist = 0;
    std::string n = name;
    if (AccEdit(kAccGet | kAttrExist, id, &exist, nullptr) > 0 && exist) users_.push_back({n, id});
  }
  selected_ = users_.empty() ? -1 : 0;
  active_ = "Active user: ";
  if (CurUserId > 0 && AccEdit(kAccGet | kAttrName, CurUserId, name, nullptr) > 0) active_ += name;
  else active_ += "(none)";
}

void LoginDlg::Select(int index) {
  if (closed_ || index < 0 || index >= static_cast<int>(users_.size())) return;
  // A password typed for one user must not be tried on another; choosing the same user again keeps
  // it.
  if (index != selected_) password_.clear();
  selected_ = index;
}

void LoginDlg::SetPassword(const std::string& text) {
  if (!closed_) password_ = text.substr(0, 63);
}

void LoginDlg::Ok() {
  if (closed_ || selected_ < 0) return;
  const Entry& u = users_[static_cast<size_t>(selected_)];
  Copy(UserName, sizeof UserName, u.name.c_str());
  std::string typed = password_;
  // Emptied before the check, so after a wrong password the box has to be filled again. The copy
  // also gives AccEdit() the writable pointer it takes.
  password_.clear();
  if (AccEdit(kAccCheckPassword | kAttrPassw, u.userId, typed.data(), nullptr) > 0) {
    SetCurrent(static_cast<uint32_t>(u.userId), UserName);
    loggedIn_ = true;
    closed_ = true;
    return;
  }
  // Wrong passwords 1 to 3 change the caption, the fourth closes the dialog with loggedIn_ still
  // false.
  if (++tries_ <= 3) {
    char text[64];
    std::snprintf(text, sizeof text, "Incorrect password, try again (%d of 3)!", tries_);
    caption_ = text;
  } else {
    closed_ = true;
  }
}

void LoginDlg::Cancel() { closed_ = true; }

// ---- exports ----

TS_EXPORT uint32_t GetRights(const char* title, int mode, uint32_t required) {
  if (TsStartError()) return 0;
  try {
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    _VerifyDB(nullptr);
    // In mode 2 the title contains a password, so it is not kept as the dialog's title.
    if (mode != 2) Copy(DlgTitul, sizeof DlgTitul, title ? title : "Please, select User and enter Password");
    if (mode == 0) {
      psw* u = GetCurUser(CurUserId);
      // Answers from the table already loaded, without reading the database.
      if (u && (u->Rights & required) == required) return u->Rights;
    }
    // Must come before the dialog is built, because loading may create the primary user the dialog
    // then lists. If it fails the table is empty and the lookups below find nobody.
    LoadUsers();
    if (mode == 2) {
      // Splits at the first colon, so a password may contain colons but a name may not: "Anna:a:b"
      // is user "Anna" with password "a:b".
      const char* colon = title ? std::strchr(title, ':') : nullptr;
      if (!colon) {
        DebugMsg("GetRights() syntax error in 'titul'");
        return 0;
      }
      std::string name(title, static_cast<size_t>(colon - title));
      psw* found = nullptr;
      for (int i = 0; i < nPsw && !found; ++i)
        if (Cp1251StrICmp(Psw[i].Name, name.c_str()) == 0) found = &Psw[i];
      if (!found) {
        DebugMsg("GetRights(): user '%s' absent", name.c_str());
        return 0;
      }
      if (!PasswordMatches(colon + 1, found->Passw)) {
        DebugMsg("GetRights(): incorrect password for user '%s'", found->Name);
        return 0;
      }
      SetCurrent(found->UserId, found->Name);
    } else if (mode == 0 || mode == 1) {
      // gMutex stays held while the dialog runs. Ok() calls AccEdit(), so it must be called on
      // this same thread; from another it would wait for the lock.
      LoginDlg dlg(DlgTitul);
      if (!ts::GetUiHost().RunLogin(dlg)) ts::GetUiHost().ShowMessage("DialogBox() error", "System error 0");
    }
    // After a cancelled dialog the earlier user is still current, and that user's rights are
    // returned. `required` isn't tested again, so callers must check the bits themselves.
    psw* u = GetCurUser(CurUserId);
    return u ? u->Rights : 0;
  } catch (const std::exception& e) {
    DebugMsg("GetRights(): %s", e.what());
    return 0;
  }
}

TS_EXPORT int AddUser(const char* name, const char* shortName, const char* password, uint32_t rights, int exist) {
  if (TsStartError()) return 0;
  try {
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    if (!name || !*name) return 0;
    _VerifyDB(nullptr);
    // Offers the login three times at most; the right is tested once more after the third.
    for (int prompts = 0; !HoldsEditUser(); ++prompts) {
      if (prompts == 3) return 0;
      GetRights("Please, enter with EDITUSER privilege", 1, kRightEditUser);
    }
    tesmora db;
    db.Open("TesmoraCNF");
    GetPswList(&db);
    // Looked up again after the reload, which refilled Psw and may have changed or dropped this
    // user.
    psw* cur = GetCurUser(CurUserId);
    if (!cur || !(cur->Rights & kRightEditUser)) return 0;  // the table changed under us
    // Above every row, loaded or not: an inactive user's row keeps its id.
    int id = static_cast<int>(mxUserId) + 1;
    db.Execute("SELECT MAX(UserId) FROM TB_User");
    // With a highest loaded id of 3 and an inactive row 5, the new id is 6 instead of 4.
    if (db.Fetch() == 0 && db.GetInt(1) >= id) id = db.GetInt(1) + 1;
    for (int i = 0; i < nPsw; ++i)
      if (Cp1251StrICmp(Psw[i].Name, name) == 0) id = static_cast<int>(Psw[i].UserId);
    std::string stored = HashPassword(password);
    // User 1 is always written as active, whatever `exist` says, so the primary user can't be
    // switched off here.
    return AddUser2DB(&db, id, name, shortName, stored.c_str(), rights & cur->Rights, id == 1 ? 1 : exist);
  } catch (const std::exception& e) {
    DebugMsg("AddUser(): %s", e.what());
    return 0;
  }
}

TS_EXPORT int CloseUser() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  if (CurUserId) {
    psw* u = GetCurUser(CurUserId);
    FormatLog(1, "User '%s' deactivated", u ? u->Name : "");
  }
  CurUserId = 0;
  return 1;
}

TS_EXPORT int GetUserInfo(char* buffer, int* rights) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  psw* u = GetCurUser(CurUserId);
  const char* name = u ? u->Name : "nouser";
  if (buffer) {
    size_t n = std::strlen(name);
    std::memcpy(buffer, name, n + 1);
    // The second NUL forms the empty text after the name. A name of 63 characters thus fills 65
    // bytes.
    buffer[n + 1] = 0;
  }
  if (u && rights) *rights = static_cast<int>(u->Rights);
  return u ? 1 : 0;
}

TS_EXPORT int AccEdit(uint32_t operation, int id, void* value, char* error) {
  const char* text = "";
  int result = -1;
  if (TsStartError()) {
    text = "unknown error";
  } else {
    try {
      std::lock_guard<std::recursive_mutex> lock(gMutex);
      result = AccEditLocked(operation, id, value);
    } catch (const AccFail& f) {
      result = f.result;
      text = f.text;
    } catch (const std::exception& e) {
      DebugMsg("AccEdit(%08X,%d): %s", operation, id, e.what());
      result = -1;
      text = "unknown error";
    }
  }
  // strcpy() knows no size, so new error texts must stay within the 31 characters promised to
  // callers. Success writes an empty text.
  if (error) std::strcpy(error, text);
  return result;
}

void ResetUsers() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  CurUserId = 0;
  nPsw = 0;
  mxUserId = 0;
  // Makes the next check word read the key from the settings store again.
  gSecret.clear();
  DlgTitul[0] = 0;
  UserName[0] = 0;
}
