// Users, rights and login. Users and user groups are rows of TB_User and
// TB_Groups in the configuration database; every process keeps its own copy
// of the user table and its own current user (CurUserId, Log.h).
//
// Passwords are stored as a salted one-way hash (PBKDF2-HMAC-SHA256) that
// fits the Passw column; only the first 10 characters of a password count,
// and trailing blanks do not. Each user row carries a check word over its
// rights and id, keyed with a secret of the installation, so that rights
// edited by hand make the row unusable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TsExport.h"

class tesmora;

// One user of the process's table.
struct psw {
  uint32_t UserId;
  char Name[64];
  char ShName[64];
  char Passw[64];  // stored form
  uint32_t Rights;
  uint32_t Exist;
};

constexpr int kMaxPsw = 100;
// The right to edit users.
constexpr uint32_t kRightEditUser = 0x2;
// Rights of the primary user.
constexpr uint32_t kRightsAll = 0x7FFFFFFF;

// The process's user table.
extern psw Psw[kMaxPsw];
extern int nPsw;
extern uint32_t mxUserId;

// AccEdit operations (top four bits), tables (bits 24-27) and attributes.
constexpr uint32_t kAccInsert = 0x00000000;
constexpr uint32_t kAccDelete = 0x10000000;
constexpr uint32_t kAccUpdate = 0x20000000;
constexpr uint32_t kAccGet = 0x30000000;
constexpr uint32_t kAccNext = 0x40000000;
constexpr uint32_t kAccFind = 0x50000000;
constexpr uint32_t kAccCheckPassword = 0x60000000;
constexpr uint32_t kAccGroups = 0x01000000;
constexpr uint32_t kAttrNameNum = 0;
constexpr uint32_t kAttrRights = 1;
constexpr uint32_t kAttrName = 2;
constexpr uint32_t kAttrShName = 3;  // groups: Description
constexpr uint32_t kAttrUserId = 4;
constexpr uint32_t kAttrPassw = 5;
constexpr uint32_t kAttrGroupId = 6;
constexpr uint32_t kAttrExist = 7;

// Gets the rights of the user then current. Mode 0 returns at once when the
// current user holds every bit of `required`, else shows the login dialog;
// mode 1 always shows it; mode 2 logs in from "name:password" in `title`.
TS_EXPORT uint32_t GetRights(const char* title, int mode, uint32_t required);
// Adds a user, or updates the one of that name (ignoring case); the rights
// given are limited to those of the current user, who must hold EDITUSER.
// 1 written, 0 refused or failed.
TS_EXPORT int AddUser(const char* name, const char* shortName, const char* password, uint32_t rights, int exist);
// Ends the current user's session. 1.
TS_EXPORT int CloseUser();
// Current user's name and an empty text, each ended by NUL, into buffer (at
// least 65 bytes), its rights into *rights; "nouser" when there is none (then
// *rights is left). 1 with a user, 0 without.
TS_EXPORT int GetUserInfo(char* buffer, int* rights);
// Generic editor of TB_User and TB_Groups. Integer attributes take an int*,
// text attributes a char* (gets copy at most 63 characters of a user's name
// or short name, 127 of a group's name and 255 of its description). Writes
// (insert, delete, update) need EDITUSER; an operation above check password
// (0x70000000 ...) only makes sure that the record exists and answers its id.
// The error text (at most 31 characters) goes into `error` when given.
TS_EXPORT int AccEdit(uint32_t operation, int id, void* value, char* error);

// Loads the user table from TB_User of the session's database. The primary
// user "Supervisor" is created when the table is empty. Throws TsError when
// the table cannot be read.
void GetPswList(tesmora* db);
// Writes a user row (insert above mxUserId, else update) with a stored
// password form. 1 written, 0 failed.
int AddUser2DB(tesmora* db, int id, const char* name, const char* shortName, const char* storedPassword,
               uint32_t rights, int exist);
// The loaded user of that id; NULL when id < 1 or not loaded.
psw* GetCurUser(int id);

// Stored form of a password (at most 32 characters) and its check; both
// login paths use PasswordMatches.
std::string HashPassword(const char* password);
bool PasswordMatches(const char* password, const char* stored);
// Check word of a user row; false when the installation secret can't be had.
bool RightsCheckWord(uint32_t rights, uint32_t userId, int32_t* word);

// Setting that holds the primary user's initial password (sealed). There is
// no default: without it an empty TB_User gets no primary user.
constexpr const char* kSupervisorPasswordName = "SupervisorPassword";
// Makes the primary user's initial password when none is configured and no
// user of the installation may edit users: 10 random letters and digits,
// kept sealed in the settings store. 1 made (the text in buffer, for the host
// to show once), 0 one is configured already or a user may edit users
// (buffer empty), -1 failed (logged).
TS_EXPORT int MakeInitialPassword(char* buffer, uint32_t size);

// The login dialog's state and rules; the UiHost shows it and drives it.
class LoginDlg {
 public:
  struct Entry {
    std::string name;
    int userId;
  };

  // Fills the dialog as it opens.
  explicit LoginDlg(const char* title);

  const std::string& Caption() const { return caption_; }
  const std::vector<Entry>& Users() const { return users_; }
  int Selected() const { return selected_; }
  const std::string& ActiveUser() const { return active_; }  // "Active user: ..."
  const std::string& Password() const { return password_; }
  bool Closed() const { return closed_; }
  // True when the dialog ended with a login.
  bool LoggedIn() const { return loggedIn_; }
  int Tries() const { return tries_; }

  // Choosing another user empties the password box.
  void Select(int index);
  // The password box (at most 63 characters kept).
  void SetPassword(const std::string& text);
  // OK: logs the chosen user in, or counts a wrong password (the fourth
  // closes the dialog).
  void Ok();
  // CANCEL or closing the window.
  void Cancel();

 private:
  std::string caption_;
  std::vector<Entry> users_;
  int selected_ = -1;
  std::string active_;
  std::string password_;
  int tries_ = 0;
  bool closed_ = false;
  bool loggedIn_ = false;
};

// Forgets the current user, the user table and the cached installation
// secret (tests).
void ResetUsers();
