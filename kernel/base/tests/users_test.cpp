// Users, rights and login over a real SQLite configuration database.
#include <cstring>
#include <string>
#include <vector>

#include "base/Log.h"
#include "UsersFixture.h"
#include "db/tesmoradb.h"

namespace {

using Users = UsersTest;

// Keeps the return value and the error text of one call together, since a case has to check both.
struct Acc {
  int result;
  std::string error;
};
Acc Edit(uint32_t op, int id, void* value) {
  // Starts non-empty, so an empty error after a successful call proves that AccEdit cleared the
  // text itself.
  char err[64] = "x";
  int r = AccEdit(op, id, value, err);
  return {r, err};
}
// Returns an empty text both when the attribute is empty and when the call fails, as the result is
// dropped. Where that matters, call Edit and look at the error.
std::string GetText(uint32_t op, int id) {
  char buf[300] = "";
  Edit(op | kAccGet, id, buf);
  return buf;
}

// The second login finds the row made by the first, so there is one creation in the log but two
// activations.
TEST_F(Users, EmptyTableGetsThePrimaryUserOnceWithAHashedPassword) {
  LoginSupervisor();
  EXPECT_EQ(CurUserId, 1);
  CloseUser();
  LoginSupervisor();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TB_User"), "1");
  // The number is 0x7FFFFFFF, every bit that a signed 32-bit column can hold without turning
  // negative.
  EXPECT_EQ(Query("SELECT Rights FROM TB_User WHERE UserId=1"), "2147483647");
  EXPECT_EQ(Query("SELECT ShName FROM TB_User WHERE UserId=1"), "SU");
  // The stored form is 32 characters with a leading '$', and the clear password must not appear in
  // it.
  const std::string stored = Query("SELECT Passw FROM TB_User WHERE UserId=1");
  EXPECT_EQ(stored.size(), 32u);
  EXPECT_EQ(stored[0], '$');
  EXPECT_EQ(stored.find("supervisor"), std::string::npos);
  EXPECT_EQ(Count(LogText(), "Add primary user 'Supervisor' (UsrId=1)"), 1u);
  EXPECT_EQ(Count(LogText(), "Active user is Supervisor (UsrId=1)"), 2u);
  EXPECT_NE(RegistryText().find("UserKey="), std::string::npos);  // the check-word key, sealed
}

TEST_F(Users, InitialPasswordComesFromASealedSetting) {
  // The length of 7 covers the six letters and the closing null, which a text value in the
  // registry includes. It must be set before the first GetRights, because that call creates the
  // primary user from it.
  ASSERT_EQ(RgStore().SetValue(RgSettingsKey().path, kSupervisorPasswordName, ts::kRegSz, std::string("geheim", 7)),
            ts::kRegOk);
  EXPECT_EQ(GetRights("Supervisor:supervisor", 2, 0), 0u);
  EXPECT_EQ(GetRights("supervisor:geheim", 2, 0), kRightsAll);
  // The setting was written in clear text; after the login the registry must no longer show it.
  EXPECT_EQ(RegistryText().find("geheim"), std::string::npos);
}

class FreshUsers : public UsersTest {
 protected:
  // The body runs after the base constructor and before SetUp, so these tests begin with no
  // initial password in the settings.
  FreshUsers() { initial_.clear(); }
};

TEST_F(FreshUsers, NoBuiltInPasswordUntilOneIsMadeAndShownOnce) {
  // With no setting, neither the well-known word nor an empty password gets in, and no row is
  // written. Writing one here would fix an account that nobody can open.
  EXPECT_EQ(GetRights("Supervisor:supervisor", 2, 0), 0u);
  EXPECT_EQ(GetRights("Supervisor:", 2, 0), 0u);
  EXPECT_EQ(nPsw, 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TB_User"), "0");
  EXPECT_NE(LogText().find("No primary user: setting 'SupervisorPassword' is absent"), std::string::npos);

  // Filled with a marker so that a refused call can be seen to empty it.
  char made[32] = "x";
  ASSERT_EQ(MakeInitialPassword(made, sizeof made), 1);
  const std::string password = made;
  // Ten characters is also the length that a login compares, so the whole generated password
  // counts.
  EXPECT_EQ(password.size(), 10u);
  EXPECT_EQ(password.find_first_not_of("abcdefghijkmnpqrstuvwxyzACDEFGHJKLMNPQRTUVWXY345679"), std::string::npos);
  EXPECT_EQ(RegistryText().find(password), std::string::npos);  // kept sealed
  EXPECT_EQ(MakeInitialPassword(made, sizeof made), 0);  // shown once: never made or handed out again
  EXPECT_STREQ(made, "");
  EXPECT_EQ(GetRights("Supervisor:supervisor", 2, 0), 0u);
  // This login is what writes the primary user's row; until then the generated password exists
  // only as a sealed setting.
  EXPECT_EQ(GetRights(("Supervisor:" + password).c_str(), 2, 0), kRightsAll);
  EXPECT_EQ(Count(LogText(), "Add primary user 'Supervisor' (UsrId=1)"), 1u);
}

TEST_F(FreshUsers, NoInitialPasswordWhileAUserMayEditUsers) {
  char made[32] = "x";
  ASSERT_EQ(MakeInitialPassword(made, sizeof made), 1);
  // The login has to happen before the setting is dropped, since it stores the user in the table.
  // AddUser then also needs an active user with the right to edit users.
  ASSERT_EQ(GetRights(("Supervisor:" + std::string(made)).c_str(), 2, 0), kRightsAll);
  ASSERT_EQ(AddUser("Ivan", "IV", "ivan", 0x01, 1), 1);
  // ResetUsers makes the next call start from the database and the registry instead of what is in
  // memory. A failed ASSERT in here leaves the lambda only, and the test goes on.
  auto dropSetting = [&] {
    ASSERT_EQ(RgStore().DeleteValue(RgSettingsKey().path, kSupervisorPasswordName), ts::kRegOk);
    ASSERT_EQ(RegistryText().find(kSupervisorPasswordName), std::string::npos);
    ResetUsers();
  };
  // The setting is gone, but Supervisor may edit users: nothing is made.
  dropSetting();
  std::strcpy(made, "x");
  EXPECT_EQ(MakeInitialPassword(made, sizeof made), 0);
  EXPECT_STREQ(made, "");
  EXPECT_EQ(RegistryText().find(kSupervisorPasswordName), std::string::npos);
  // A row whose rights were edited by hand counts for nothing, nor does a
  // user without the right: a new password is made.
  Sql(Cnf(), "UPDATE TB_User SET Rights=2147483646 WHERE UserId=1");
  // The edit lowers the rights by one without renewing the check word, so the row is not valid.
  // Ivan holds just 0x01, which leaves nobody able to edit users.
  EXPECT_EQ(MakeInitialPassword(made, sizeof made), 1);
  EXPECT_EQ(std::strlen(made), 10u);
  EXPECT_NE(RegistryText().find(kSupervisorPasswordName), std::string::npos);
}

TEST_F(FreshUsers, ASealedPasswordThatCannotBeOpenedIsLoggedAndKept) {
  char made[32];
  ASSERT_EQ(MakeInitialPassword(made, sizeof made), 1);
  // The registry text is kept whole so that the later comparison catches any rewrite, not just a
  // missing setting.
  const std::string password = made, before = RegistryText();
  // Another installation's machine key put in place.
  std::ofstream(reg_.file("machine.key"), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
  ResetUsers();
  // -1 is apart from 0, where no password is due, and from 1, where one was made. Making a new one
  // here would destroy a password that the right key could still open.
  EXPECT_EQ(MakeInitialPassword(made, sizeof made), -1);
  EXPECT_EQ(RegistryText(), before);  // never replaced by a new one
  EXPECT_EQ(GetRights(("Supervisor:" + password).c_str(), 2, 0), 0u);
  EXPECT_EQ(nPsw, 0);
  EXPECT_NE(LogText().find("Sealed setting 'SupervisorPassword' can't be opened"), std::string::npos) << LogText();
}

TEST_F(Users, UnreadableOrUnusableTableLeavesNoBuiltInUser) {
  // The INSERT below needs the table, and no login has run yet that could create it.
  ASSERT_EQ(_VerifyDB(nullptr), 1);
  // Rows exist but none is valid: no primary user is made.
  Sql(Cnf(), "INSERT INTO TB_User(UserId,Name,Passw,Rights,Exist,RightsCS) VALUES(1,'Eve','x',2147483647,1,0)");
  // A primary user is made for an empty table only. One row counts even if it fails its check;
  // otherwise damaging the rows would bring back a known account.
  EXPECT_EQ(GetRights("Supervisor:supervisor", 2, 0), 0u);
  EXPECT_EQ(nPsw, 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TB_User"), "1");
  EXPECT_NE(LogText().find("'Eve' rights is corrupted!"), std::string::npos);
  // A table that can't be read fails closed as well.
  Sql(Cnf(), "DROP TABLE TB_User");
  // A failed read must not be taken for a table with no rows, or this login would create the
  // primary user again.
  EXPECT_EQ(GetRights("Supervisor:supervisor", 2, 0), 0u);
  EXPECT_EQ(nPsw, 0);
  EXPECT_EQ(CurUserId, 0);
}

TEST_F(Users, RowWithEditedRightsIsSkippedAndTheOthersLoad) {
  LoginSupervisor();
  ASSERT_EQ(AddUser("Ivan", "IV", "ivan", 0x0F, 1), 1);
  ASSERT_EQ(AddUser("Olga", "OL", "olga", 0x0F, 1), 1);
  // Raises the rights behind the program's back and leaves the check word as it was. The next
  // GetRights must notice it without a reset.
  Sql(Cnf(), "UPDATE TB_User SET Rights=2147483647 WHERE Name='Ivan'");
  EXPECT_EQ(GetRights("Ivan:ivan", 2, 0), 0u);
  EXPECT_EQ(GetRights("Olga:olga", 2, 0), 0x0Fu);
  // Supervisor and Olga; the bad row is left out of the count and does not stop the loading of
  // those after it.
  EXPECT_EQ(nPsw, 2);
  EXPECT_NE(LogText().find("'Ivan' rights is corrupted!"), std::string::npos);
}

TEST_F(Users, CheckWordsDependOnTheInstallationKey) {
  LoginSupervisor();
  // Another installation key: every stored check word fails.
  ResetUsers();
  std::ofstream(reg_.file("registry.ini")) << tk::InstallationStore(reg_.path());
  // The password is right, but the check word was made with the other key, so the row is skipped.
  // The count below shows that it is neither replaced nor doubled.
  EXPECT_EQ(GetRights("Supervisor:supervisor", 2, 0), 0u);
  EXPECT_NE(LogText().find("'Supervisor' rights is corrupted!"), std::string::npos);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TB_User"), "1");
}

TEST_F(Users, LoginFromText) {
  LoginSupervisor();
  ASSERT_EQ(AddUser("Petr", "PT", "abcdefghijKLM", 0x30, 1), 1);
  ASSERT_EQ(AddUser("Anna", "AN", "two words", 0x50, 1), 1);
  ASSERT_EQ(AddUser("Lev", "LV", "", 0x60, 1), 1);
  CloseUser();
  // The rows depend on their order, because each starts with the user left by the one before. That
  // is why the refused "Anna:two" still expects user 3.
  struct Case {
    const char* text;
    uint32_t rights;
    int user;
  } cases[] = {
      {"Petr abcdefghij", 0, 0},       // no colon
      {"Nobody:x", 0, 0},              // unknown user
      {"Petr:abcdefghiX", 0, 0},       // wrong password
      {"PETR:abcdefghij", 0x30, 2},    // name ignoring case; the first 10 characters count
      {"petr:abcdefghijXYZ", 0x30, 2},
      {"Anna:two words", 0x50, 3},     // a blank inside counts
      {"Anna:two words   ", 0x50, 3},  // trailing blanks do not
      {"Anna:two", 0, 3},              // refused: the current user stays
      {"Lev:", 0x60, 4},               // an empty password
  };
  for (const Case& c : cases) {
    // No user here has all of 0xFFFF, yet mode 2 returns the rights found and opens no dialog, as
    // the count at the end confirms.
    EXPECT_EQ(GetRights(c.text, 2, 0xFFFF), c.rights) << c.text;
    EXPECT_EQ(CurUserId, c.user) << c.text;
  }
  EXPECT_NE(TraceLines().find("GetRights() syntax error in 'titul'"), std::string::npos);
  EXPECT_NE(TraceLines().find("GetRights(): user 'Nobody' absent"), std::string::npos);
  EXPECT_NE(TraceLines().find("GetRights(): incorrect password for user 'Petr'"), std::string::npos);
  EXPECT_EQ(ui_.logins, 0);  // headless
}

TEST_F(Users, ModeZeroReturnsAtOnceWhenTheRightsSuffice) {
  LoginSupervisor();
  ASSERT_EQ(AddUser("Ivan", "IV", "ivan", 0x06, 1), 1);
  ASSERT_EQ(GetRights("Ivan:ivan", 2, 0), 0x06u);
  // Right 0x04 is contained in 0x06, so no login is needed. In the next call 0x08 is not, and
  // after the cancelled dialog the unchanged rights come back, so the caller has to test the bit
  // itself.
  EXPECT_EQ(GetRights("title", 0, 0x04), 0x06u);
  EXPECT_EQ(ui_.logins, 0);
  EXPECT_EQ(GetRights("title", 0, 0x08), 0x06u);  // the dialog was shown and cancelled
  EXPECT_EQ(ui_.logins, 1);
  EXPECT_EQ(CurUserId, 2);
}

TEST_F(Users, LoginDialog) {
  LoginSupervisor();
  ASSERT_EQ(AddUser("Ivan", "IV", "ivan", 0x06, 1), 1);
  ASSERT_EQ(AddUser("Gone", "GN", "gone", 0x06, 0), 1);
  CloseUser();

  std::vector<std::string> captions;
  // The lambda plays the person at the dialog and runs inside GetRights, so the checks in it are
  // made while the call is still open.
  ui_.login = [&](LoginDlg& d) {
    EXPECT_EQ(d.Caption(), "Please, select User and enter Password");
    EXPECT_EQ(d.ActiveUser(), "Active user: (none)");
    ASSERT_EQ(d.Users().size(), 2u);  // users without Exist are not offered
    EXPECT_EQ(d.Users()[0].name, "Supervisor");
    EXPECT_EQ(d.Users()[1].name, "Ivan");
    // With nobody active the first user is preselected, which lets other tests log Supervisor in
    // by typing a password alone.
    EXPECT_EQ(d.Selected(), 0);
    d.SetPassword("typed");
    d.Select(1);
    EXPECT_EQ(d.Password(), "");  // another user empties the box
    // Three wrong passwords leave the dialog open and change the caption each time; the right one
    // is still accepted after them.
    for (int i = 0; i < 3; ++i) {
      d.SetPassword("wrong");
      d.Ok();
      captions.push_back(d.Caption());
      EXPECT_FALSE(d.Closed());
    }
    d.SetPassword("ivan");
    d.Ok();
    EXPECT_TRUE(d.LoggedIn());
  };
  EXPECT_EQ(GetRights(nullptr, 1, 0), 0x06u);
  EXPECT_EQ(CurUserId, 2);
  EXPECT_EQ(captions, (std::vector<std::string>{"Incorrect password, try again (1 of 3)!",
                                                "Incorrect password, try again (2 of 3)!",
                                                "Incorrect password, try again (3 of 3)!"}));
  EXPECT_NE(LogText().find("Active user is Ivan (UsrId=2)"), std::string::npos);

  // The fourth wrong password closes the dialog; the current user stays.
  ui_.login = [&](LoginDlg& d) {
    EXPECT_EQ(d.ActiveUser(), "Active user: Ivan");
    // The fourth failure closes it. GetRights then returns the rights of Ivan, who was active
    // before, so a nonzero result does not prove that this login succeeded.
    for (int i = 0; i < 4; ++i) {
      d.SetPassword("wrongpass");
      d.Ok();
    }
    EXPECT_TRUE(d.Closed());
    EXPECT_FALSE(d.LoggedIn());
  };
  EXPECT_EQ(GetRights("Who?", 1, 0), 0x06u);
  EXPECT_EQ(CurUserId, 2);
}

TEST_F(Users, AddUserNeedsEditUserAndLimitsRights) {
  // Nobody logged in, nobody answers: three prompts, nothing written.
  EXPECT_EQ(AddUser("Ivan", "IV", "ivan", 0xFF, 1), 0);
  EXPECT_EQ(ui_.logins, 3);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TB_User WHERE Name='Ivan'"), "0");

  // The prompt logs a user in.
  ui_.login = [](LoginDlg& d) {
    d.SetPassword("supervisor");
    d.Ok();
  };
  EXPECT_EQ(AddUser("Ivan", "IV", "ivan", 0x0F, 1), 1);
  // From here on prompts go unanswered again, so a missing right ends in a refusal and not in a
  // silent login as Supervisor.
  ui_.login = nullptr;
  EXPECT_EQ(CurUserId, 1);
  ASSERT_EQ(GetRights("Ivan:ivan", 2, 0), 0x0Fu);
  // Rights the current user lacks are not granted.
  EXPECT_EQ(AddUser("Petr", "PT", "petr", 0xF0F3, 1), 1);
  EXPECT_EQ(Query("SELECT Rights FROM TB_User WHERE Name='Petr'"), "3");
  EXPECT_NE(LogText().find("Add account for user Petr (UsrId=3)"), std::string::npos);
  // The same name (any case) updates that user.
  EXPECT_EQ(AddUser("PETR", "P2", "new", 0x1, 0), 1);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TB_User"), "3");
  // The three columns run together: short name P2, rights 1, Exist 0.
  EXPECT_EQ(Query("SELECT ShName||Rights||Exist FROM TB_User WHERE UserId=3"), "P210");
  EXPECT_NE(LogText().find("Update account for user PETR (UsrId=3)"), std::string::npos);
  // A user without EDITUSER can't add anyone.
  ASSERT_EQ(AddUser("Olga", "OL", "olga", 0x1, 1), 1);
  ASSERT_EQ(GetRights("Olga:olga", 2, 0), 0x1u);
  EXPECT_EQ(AddUser("Max", "MX", "max", 0x1, 1), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TB_User WHERE Name='Max'"), "0");
}

TEST_F(Users, AddUserNeverOverwritesARowItDidNotLoad) {
  LoginSupervisor();
  // An inactive user holds the id above the loaded ones.
  Sql(Cnf(), "INSERT INTO TB_User(UserId,Name,Exist) VALUES(2,'Old',0)");
  EXPECT_EQ(AddUser("Ivan", "IV", "ivan", 0x1, 1), 1);
  EXPECT_EQ(Query("SELECT Name FROM TB_User WHERE UserId=2"), "Old");
  EXPECT_EQ(Query("SELECT Name FROM TB_User WHERE UserId=3"), "Ivan");
  EXPECT_NE(LogText().find("Add account for user Ivan (UsrId=3)"), std::string::npos);
  // A write that fails is reported.
  Sql(Cnf(), "CREATE TRIGGER NoMore BEFORE INSERT ON TB_User BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_EQ(AddUser("Petr", "PT", "petr", 0x1, 1), 0);
  EXPECT_EQ(LogText().find("Add account for user Petr"), std::string::npos);
}

TEST_F(Users, QuotesInTextsAreData) {
  LoginSupervisor();
  // The texts would end the SQL literal if they were pasted into a statement. They must come back
  // unchanged and also work in a login.
  ASSERT_EQ(AddUser("O'Brien", "x'); DROP TABLE TB_User; --", "p'w", 0x1, 1), 1);
  EXPECT_EQ(Query("SELECT ShName FROM TB_User WHERE UserId=2"), "x'); DROP TABLE TB_User; --");
  EXPECT_EQ(GetRights("o'brien:p'w", 2, 0), 0x1u);
}

TEST_F(Users, UserInfoNeverHandsOutAPassword) {
  char buf[80];
  // A filler other than zero makes visible which bytes GetUserInfo writes.
  std::memset(buf, 'z', sizeof buf);
  int rights = -5;
  EXPECT_EQ(GetUserInfo(buf, &rights), 0);
  EXPECT_EQ(std::string(buf), "nouser");
  // "nouser" ends with its null at index 6, so index 7 is the first byte after the name. A zero
  // there means that the text following the name is empty; index 11 does the same for
  // "Supervisor".
  EXPECT_EQ(buf[7], 0);
  // With no active user the rights output keeps its old value, so the caller must look at the
  // result first.
  EXPECT_EQ(rights, -5);
  LoginSupervisor();
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(GetUserInfo(buf, &rights), 1);
  EXPECT_EQ(std::string(buf), "Supervisor");
  EXPECT_EQ(buf[11], 0);
  EXPECT_EQ(rights, static_cast<int>(kRightsAll));
  EXPECT_EQ(CloseUser(), 1);
  EXPECT_EQ(CurUserId, 0);
  EXPECT_NE(LogText().find("User 'Supervisor' deactivated"), std::string::npos);
}

TEST_F(Users, AccEditOperations) {
  // Refusals before any database work.
  int n = 0;
  char text[64] = "Olga";
  // The operation word joins an operation, a table choice and an attribute. The attribute is
  // judged before the rights, so a bad one gives [1] even with nobody logged in. Groups accept
  // neither rights nor a password.
  struct Refusal {
    uint32_t op;
    const char* error;
  } refusals[] = {
      {kAccGet | 8, "[1] Bad attribute"},
      {kAccGet | 15, "[1] Bad attribute"},
      {kAccGet | kAccGroups | kAttrRights, "[1] Bad attribute"},
      {kAccGet | kAccGroups | kAttrPassw, "[1] Bad attribute"},
      {kAccGet | 0x02000000 | kAttrName, "[1] Bad attribute"},
      {kAccCheckPassword | kAccGroups | kAttrName, "[1] Bad attribute"},
      {kAccInsert | kAttrName, "[6] access denied"},  // nobody holds EDITUSER
      {kAccDelete | kAttrName, "[6] access denied"},
      {kAccUpdate | kAttrPassw, "[6] access denied"},
  };
  for (const Refusal& r : refusals) {
    Acc a = Edit(r.op, 1, text);
    EXPECT_EQ(a.result, -1) << std::hex << r.op;
    EXPECT_EQ(a.error, r.error) << std::hex << r.op;
  }

  LoginSupervisor();
  // An insert takes the name as its value and ignores a given record, returning the new id. It
  // must be above 1, as Supervisor holds that one.
  Acc ins = Edit(kAccInsert | kAttrName, 0, text);
  ASSERT_GT(ins.result, 1);
  EXPECT_EQ(ins.error, "");
  const int id = ins.result;
  EXPECT_EQ(GetText(kAttrName, id), "Olga");
  char sh[] = "O'L";
  EXPECT_EQ(Edit(kAccUpdate | kAttrShName, id, sh).result, id);
  EXPECT_EQ(GetText(kAttrShName, id), "O'L");
  n = 1;
  EXPECT_EQ(Edit(kAccUpdate | kAttrExist, id, &n).result, id);
  // Cleared first, so the 1 read below must come from the database and not from the value just
  // sent.
  n = 0;
  EXPECT_EQ(Edit(kAccGet | kAttrExist, id, &n).result, id);
  EXPECT_EQ(n, 1);
  char pw[] = "olga-secret";
  EXPECT_EQ(Edit(kAccUpdate | kAttrPassw, id, pw).result, id);
  EXPECT_EQ(GetText(kAttrPassw, id), "");  // never read back
  EXPECT_EQ(Query(("SELECT Passw FROM TB_User WHERE UserId=" + std::to_string(id)).c_str()).size(), 32u);

  // The id is known only at run time, so the table uses a marker that can't be a real result.
  constexpr int kSelf = -100;  // the record's own id
  struct Case {
    uint32_t op;
    int id;  // 0: the record
    const char* value;
    int result;
    const char* error;
  } cases[] = {
      {kAccCheckPassword | kAttrPassw, 0, "olga-secre", kSelf, ""},  // the first 10 characters count
      {kAccCheckPassword | kAttrPassw, 0, "olga", 0, "[5] bad password"},
      {kAccCheckPassword | kAttrPassw, 99, "olga", 0, "[4] record no exist"},
      {kAccGet | kAttrName, 99, "", -1, "[3] record absent"},
      {kAccUpdate | kAttrName, 99, "x", -1, "[3] record absent"},
      {kAccDelete | kAttrName, 99, "", -1, "[3] record absent"},
      {kAccFind | kAttrName, 0, "OLGA", kSelf, ""},
      {kAccFind | kAttrName, 0, "nobody", 0, ""},
      {kAccNext | kAttrName, 0, "", 1, ""},
      {kAccNext | kAttrName, 99, "", 0, ""},
      // Operations above check password only make sure that the record exists.
      {0x70000000 | kAttrName, 0, "", kSelf, ""},
      {0xF0000000 | kAttrName, 0, "", kSelf, ""},
      {0x90000000 | kAttrExist, 0, "", kSelf, ""},
      {0x70000000 | kAttrName, 99, "", -1, "[3] record absent"},
      {0xF0000000 | kAttrName, 99, "", -1, "[3] record absent"},
      {0x80000000 | 9, 0, "", -1, "[1] Bad attribute"},
  };
  for (const Case& c : cases) {
    char buf[300];
    // Copied because AccEdit takes a writable pointer, and a read or a step to the next record
    // stores text through it.
    std::snprintf(buf, sizeof buf, "%s", c.value);
    // For find and next an id of 0 is passed on as the place to start from; for the other
    // operations it stands for the record inserted above.
    const int from = c.op == (kAccFind | kAttrName) || c.op == (kAccNext | kAttrName) ? (c.id ? c.id : 0)
                                                                                      : (c.id ? c.id : id);
    Acc a = Edit(c.op, from, buf);
    EXPECT_EQ(a.result, c.result == kSelf ? id : c.result) << std::hex << c.op << " " << c.value;
    EXPECT_EQ(a.error, c.error) << std::hex << c.op << " " << c.value;
  }
  char name[64] = "";
  EXPECT_EQ(Edit(kAccNext | kAttrName, 1, name).result, id);
  EXPECT_EQ(std::string(name), "Olga");

  // A rights update keeps the row valid; the password set above logs in.
  n = 0x41;
  // The update has to renew the check word together with the rights; otherwise the next login
  // would skip the row as corrupted.
  EXPECT_EQ(Edit(kAccUpdate | kAttrRights, id, &n).result, id);
  EXPECT_EQ(GetRights("Olga:olga-secret", 2, 0), 0x41u);
  // Olga is now the active user, and 0x41 does not include the right to edit users. The 0x43 set
  // below adds it.
  EXPECT_EQ(Edit(kAccInsert | kAttrName, 0, text).error, "[6] access denied");
  // An editor grants no right it lacks itself, to others or to itself.
  ASSERT_EQ(GetRights("Supervisor:supervisor", 2, 0), kRightsAll);
  n = 0x43;
  EXPECT_EQ(Edit(kAccUpdate | kAttrRights, id, &n).result, id);
  EXPECT_EQ(GetRights("Olga:olga-secret", 2, 0), 0x43u);
  // Olga edits her own rights: 0x7F is cut to the 0x43 she has. The call returns the id as for a
  // full success, so the value must be read back to see what was granted.
  n = 0x7F;
  EXPECT_EQ(Edit(kAccUpdate | kAttrRights, id, &n).result, id);
  EXPECT_EQ(Edit(kAccGet | kAttrRights, id, &n).result, id);
  EXPECT_EQ(n, 0x43);
  EXPECT_EQ(GetRights("Olga:olga-secret", 2, 0), 0x43u);  // the row still passes its check
  // Supervisor takes over again for the group and delete steps that follow.
  ASSERT_EQ(GetRights("Supervisor:supervisor", 2, 0), kRightsAll);

  // Groups.
  char g[] = "Operators";
  // Groups are reached with the same operations plus the kAccGroups bit. Their short-name
  // attribute holds a description.
  const int gid = Edit(kAccInsert | kAccGroups | kAttrName, 0, g).result;
  ASSERT_GT(gid, 0);
  char desc[] = "Shift staff";
  EXPECT_EQ(Edit(kAccUpdate | kAccGroups | kAttrShName, gid, desc).result, gid);
  EXPECT_EQ(GetText(kAccGroups | kAttrShName, gid), "Shift staff");
  EXPECT_EQ(Edit(kAccFind | kAccGroups | kAttrName, 0, g).result, gid);

  // A delete uses no value, so null is accepted. The read after it proves that the record is gone
  // and not just marked inactive.
  EXPECT_EQ(Edit(kAccDelete | kAttrName, id, nullptr).result, id);
  EXPECT_EQ(Edit(kAccGet | kAttrName, id, name).error, "[3] record absent");
}

}  // namespace
