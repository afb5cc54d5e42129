// Key allocation and the database lock, across threads and processes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "db/NewId.h"
#include "tests/SessionFixture.h"
#include "db/tesmoradb.h"

namespace {

using NewId = SessionTest;

// Sorting by key puts a negative placeholder first, which the comparisons below rely on.
std::vector<int> Keys(_qodbc* q) {
  tesmora db(q);
  db.Execute("SELECT ObjId FROM TB_Objects ORDER BY ObjId");
  std::vector<int> keys;
  while (db.Fetch() == 0) keys.push_back(db.GetInt(1));
  return keys;
}

TEST_F(NewId, PlaceholderKeepsTheLastKeyReserved) {
  _qodbc* q = Open("TesmoraCNF");
  Exec(q, "CREATE TABLE TB_Objects(ObjId integer PRIMARY KEY AUTOINCREMENT NOT NULL, Name varchar(32))");
  // An empty table starts at 1.
  EXPECT_EQ(ODBC_NewId(q, "TB_Objects", "ObjId"), 1);
  // The placeholder is a row whose key is the negated last key handed out: key 1 leaves -1.
  EXPECT_EQ(Keys(q), (std::vector<int>{-1}));
  // This removes the placeholder too, so the next part starts without a memory of key 1.
  Exec(q, "DELETE FROM TB_Objects");

  Exec(q, "INSERT INTO TB_Objects(ObjId) VALUES(1),(2),(3),(4),(5)");
  EXPECT_EQ(ODBC_NewId(q, "TB_Objects", "ObjId"), 6);
  // The highest row is 5, so 6 is given out and -6 is stored.
  EXPECT_EQ(Keys(q), (std::vector<int>{-6, 1, 2, 3, 4, 5}));
  // Row 6 is never written: the next key is still new.
  EXPECT_EQ(ODBC_NewId(q, "TB_Objects", "ObjId"), 7);
  // The next key is one above the larger of the highest row and the negated placeholder: max(5, 6)
  // + 1 = 7. The placeholder is moved from -6 to -7, not joined by a second one.
  EXPECT_EQ(Keys(q), (std::vector<int>{-7, 1, 2, 3, 4, 5}));

  // Rows 5..10 were deleted, the placeholder remembers 10.
  Exec(q, "DELETE FROM TB_Objects");
  Exec(q, "INSERT INTO TB_Objects(ObjId) VALUES(-10),(1),(2),(3),(4)");
  // max(4, 10) + 1 = 11, so keys of deleted rows are not given out again.
  EXPECT_EQ(ODBC_NewId(q, "TB_Objects", "ObjId"), 11);
  EXPECT_EQ(Keys(q), (std::vector<int>{-11, 1, 2, 3, 4}));

  // Real rows above the placeholder win.
  Exec(q, "INSERT INTO TB_Objects(ObjId) VALUES(20)");
  // max(20, 11) + 1 = 21.
  EXPECT_EQ(ODBC_NewId(q, "TB_Objects", "ObjId"), 21);

  tesmora db;
  EXPECT_EQ(db.GetNewId("TB_Objects", "ObjId"), 0);  // no block
}

TEST_F(NewId, FailuresGiveZeroAndTheReason) {
  _qodbc* q = Open("TesmoraCNF");
  Exec(q, "CREATE TABLE TB_Objects(ObjId integer PRIMARY KEY, Name varchar(32))");
  EXPECT_EQ(ODBC_NewId(q, "TB_Missing", "ObjId"), 0);
  // The database's own text is left in the block, so the caller can tell a missing table from a
  // refused name.
  EXPECT_NE(std::string(q->error).find("no such table"), std::string::npos) << q->error;
  for (const char* bad : {"TB_Objects; DROP TABLE TB_Objects", "TB_Objects WHERE 1", "", "1x"}) {
    EXPECT_EQ(ODBC_NewId(q, bad, "ObjId"), 0) << bad;
    EXPECT_EQ(ODBC_NewId(q, "TB_Objects", bad), 0) << bad;
    // Refused names get a fixed text of their own, unlike the missing table above.
    EXPECT_NE(std::string(q->error).find("bad table or column name"), std::string::npos) << q->error;
  }
  EXPECT_EQ(ODBC_NewId(q, "TB_Objects", nullptr), 0);
  // Without a block there is no place for a reason, so the 0 is the whole answer.
  EXPECT_EQ(ODBC_NewId(nullptr, "TB_Objects", "ObjId"), 0);
  // No failed call left a placeholder behind.
  EXPECT_EQ(Keys(q), std::vector<int>{});
  // The lock was left each time: it can be taken and left again.
  EXPECT_EQ(ODBC_DBLocker(0, 0, 1), 1);
  // A last argument of 1 takes the lock and 0 leaves it. Leaving a lock that is not held gives 0.
  EXPECT_EQ(ODBC_DBLocker(0, 0, 0), 1);
  EXPECT_EQ(ODBC_DBLocker(0, 0, 0), 0);  // not held
}

// A child process that takes `n` keys on its own connection and writes a
// real row under each.
int TakeKeys(int n, int tag) {
  int err = 0;
  _qodbc* q = ODBC_Open("TesmoraCNF", &err);
  // Different exit codes tell a failed open (10) from failed keys or inserts (20) in the parent's
  // check.
  if (!q) return 10;
  int failures = 0;
  for (int i = 0; i < n; ++i) {
    const int key = ODBC_NewId(q, "TB_Objects", "ObjId");
    char sql[128];
    std::snprintf(sql, sizeof sql, "INSERT INTO TB_Objects(ObjId, Name) VALUES(%d, 'p%d')", key, tag);
    // ObjId is the primary key, so a key handed out twice would make one of the two inserts fail
    // and be counted here.
    if (key <= 0 || !ODBC_Execute(q, sql)) ++failures;
  }
  ODBC_Close(q);
  return failures ? 20 : 0;
}

TEST_F(NewId, TwoProcessesNeverGetTheSameKey) {
  {
    _qodbc* q = Open("TesmoraCNF");
    Exec(q, "CREATE TABLE TB_Objects(ObjId integer PRIMARY KEY AUTOINCREMENT NOT NULL, Name varchar(32))");
    Close(q);  // no connection crosses the fork
  }
  // Both children run at the same time. Between taking a key and inserting its row the other
  // process may ask for one, and the placeholder is what keeps the first key reserved.
  tk::Child a([] { return TakeKeys(100, 1); });
  tk::Child b([] { return TakeKeys(100, 2); });
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  std::vector<int> keys = Keys(Open("TesmoraCNF"));
  // Two times 100 real rows and the placeholder.
  ASSERT_EQ(keys.size(), 201u);
  EXPECT_EQ(keys.front(), -200);  // one placeholder
  EXPECT_EQ(std::set<int>(keys.begin() + 1, keys.end()).size(), 200u);
  EXPECT_EQ(keys[1], 1);
  // 200 different keys from 1 to 200 leave no room for a gap.
  EXPECT_EQ(keys.back(), 200);
}

TEST_F(NewId, HeldLockMakesAnotherProcessWait) {
  {
    _qodbc* q = Open("TesmoraCNF");
    Exec(q, "CREATE TABLE TB_Objects(ObjId integer PRIMARY KEY, Name varchar(32))");
    Close(q);
  }
  // The parent takes the lock before the child exists, so the child can't get its key first.
  ASSERT_EQ(ODBC_DBLocker(0, 0, 1), 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  tk::Child child([&] {
    close(fds[0]);
    int err = 0;
    _qodbc* q = ODBC_Open("TesmoraCNF", &err);
    const int key = q ? ODBC_NewId(q, "TB_Objects", "ObjId") : -1;
    (void)!write(fds[1], &key, sizeof key);
    ODBC_Close(q);
    return 0;
  });
  // With the parent's copy of the write end closed, a child that dies early ends the read below
  // instead of leaving it blocked.
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  // poll returns 0 when nothing arrived within 300 ms. A child that had ended would close the pipe
  // and give a non-zero result as well.
  EXPECT_EQ(poll(&p, 1, 300), 0) << "a key was handed out while the lock was held";
  ASSERT_EQ(ODBC_DBLocker(0, 0, 0), 1);
  int key = 0;
  // Blocks until the child, now able to take the lock, has written its key.
  EXPECT_EQ(read(fds[0], &key, sizeof key), static_cast<ssize_t>(sizeof key));
  EXPECT_EQ(key, 1);
  close(fds[0]);
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
