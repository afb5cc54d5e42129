// The simulator's devices, kernel texts, sessions and value generation, run
// turn by turn on the test's thread under a clock that moves only when told.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Clock.h"
#include "Dornix.h"
#include "TestDriver.h"
#include "TzPin.h"

namespace {

using Messages = std::vector<std::pair<uint32_t, std::string>>;

constexpr int64_t kStart = 1700000000;

int Count(const Messages& m, const std::string& prefix, uint32_t type = MSG_KERNEL) {
  int n = 0;
  for (auto& [t, s] : m)
    if (t == type && s.rfind(prefix, 0) == 0) ++n;
  return n;
}

bool Has(const Messages& m, uint32_t type, const std::string& text) {
  for (auto& [t, s] : m)
    if (t == type && s == text) return true;
  return false;
}

// A kernel-side key of a line ("OID", "TYPE" ...): its number.
long Key(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? -1 : strtol(line.c_str() + at + key.size() + 2, nullptr, 10);
}

class DornixSession : public ::testing::Test {
 protected:
  _devdef* Link(int id, const char* text) {
    _devdef* dev = d.AddDevInfo(id, text);
    EXPECT_EQ(d.AddDevInfoEx(dev), 1);
    linkMessages = tst::Drain(d);
    return dev;
  }
  // One turn of the thread with the device's request bits set.
  Messages Run(_devdef* dev, uint16_t req = REQ_CUR) {
    dev->req |= req;
    EXPECT_TRUE(d.Turn());
    return tst::Drain(d);
  }
  // Links every announced object as the kernel does (type 1 analog, 2
  // digital, 3 S, 4 command), kernel object ids from 100 on.
  void LinkAnnounced(int devid, const Messages& m) {
    for (auto& [t, s] : m) {
      if (t != MSG_KERNEL || s.rfind("NEWOBJ=", 0) != 0) continue;
      const uint32_t id = static_cast<uint32_t>(strtoul(s.c_str() + 7, nullptr, 10));
      if (d.LookVar(d.FindDev(devid), id, '?')) continue;
      const char letter = "?ADSE"[Key(s, "TYPE")];
      ASSERT_EQ(d.AddVarInfo(devid, id, 0, letter, nextOid++), 1);
    }
  }
  // Random numbers from a list, then 32767; counts the draws.
  void Draws(std::deque<int> values) {
    d.random.Inject([this, values]() mutable {
      ++drawn;
      if (values.empty()) return 32767;
      const int v = values.front();
      values.pop_front();
      return v;
    });
  }

  ts::FakeClock clock{kStart};
  ts::ScopedClock useClock{&clock};
  DornixDriver d;
  uint32_t nextOid = 100;
  Messages linkMessages;  // of the last Link
  int drawn = 0;
};

TEST_F(DornixSession, DeviceKeys) {
  struct Case {
    const char* text;
    uint32_t kind;
    const char* serial;  // detected in a session
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"", 1, "SIM_ELV0001", nullptr},
      {"DEVTYPE=emh TERM=12", 7, "SIM_EMH0012", nullptr},
      {"DEVTYPE=KPC TERM=123456", 6, "SIM_KPC123456", nullptr},
      {"DEVTYPE=lgz2", 9, "SIM_LGZ20001", nullptr},
      {"DEVTYPE=xyz TERM=3", 1, "SIM_ELV0003", "DORNIX.DLL: key DEVTYPE=, unsupported value XYZ"},
  };
  for (const Case& c : cases) {
    _devdef* dev = Link(1, c.text);
    DornixPlc* p = DornixDriver::Plc(dev);
    EXPECT_EQ(p->typeCode, c.kind) << c.text;
    const Messages m = Run(dev);
    EXPECT_TRUE(Has(m, MSG_KERNEL, std::string("NEWDEV=") + c.serial + " TYPE=ELVIN NAME=\"Симуляция Elvin\""))
        << c.text;
    EXPECT_EQ(Count(m, "DORNIX.DLL", MSG_WARNING), 0);  // given at link time
    if (c.warning) {
      _devdef* again = Link(1, c.text);
      EXPECT_TRUE(Has(linkMessages, MSG_WARNING, c.warning));
      EXPECT_EQ(again, dev);
    }
  }

  // A new link sets the record back to its defaults; the record stays.
  _devdef* dev = Link(2, "DEVTYPE=EMH TERM=4 SERNUMB=S1 GROUP=" "0123456789012345678901234567890123456789");
  DornixPlc* p = DornixDriver::Plc(dev);
  EXPECT_STREQ(p->group, "0123456789012345678901234567890");
  EXPECT_STREQ(p->SERNUMB, "S1");
  ASSERT_EQ(d.DevString(dev, const_cast<char*>("JOB=5,65001")), 1);
  tst::Drain(d);
  Link(2, "PASSW=secret NAME=x");
  EXPECT_EQ(DornixDriver::Plc(dev), p);
  EXPECT_EQ(p->typeCode, 1u);
  EXPECT_STREQ(p->typeName, "ELV");
  EXPECT_EQ(p->terminal, 1);
  EXPECT_STREQ(p->SERNUMB, "");
  EXPECT_TRUE(p->jobs.empty());
  // The configuration goes to the log with the password hidden.
  EXPECT_TRUE(Has(linkMessages, MSG_LOG, "Pelvar.AddDevInfoEx(2,PASSW=*** NAME=x)\n"));
}

TEST_F(DornixSession, KernelTexts) {
  _devdef* dev = Link(1, "");
  DornixPlc* p = DornixDriver::Plc(dev);
  struct Case {
    const char* text;
    int result;
    size_t jobs;  // queued afterwards
    uint32_t pending;
  };
  const Case cases[] = {
      {"WRITE=5", 0, 0, 0},        {"JOB=abc", 0, 0, 0},          {"JOB=5", 0, 0, 0},
      {"JOB=0,65001", 1, 0, 1},    {"JOB=100,65001", 1, 1, 1},    {"JOB=100,65001", 1, 1, 1},
      {"JOB=200,65001", 1, 2, 1},  {"JOB=100,501", 1, 3, 1},      {"SYNCH=12.7", 1, 3, 1},
      {"SYNCH=", 0, 3, 1},         {"job=300,65001", 0, 3, 1},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(d.DevString(dev, text.data()), c.result) << c.text;
    EXPECT_EQ(p->jobs.size(), c.jobs) << c.text;
    EXPECT_EQ(p->jobsPending, c.pending) << c.text;
  }
  EXPECT_EQ(p->synch, 12);
}

TEST_F(DornixSession, QueueOrderAndDoneItems) {
  _devdef* dev = Link(1, "");
  DornixPlc* p = DornixDriver::Plc(dev);
  for (auto [time, id] : {std::pair{5u, 3000u}, {7u, 1000u}, {9u, 2000u}, {8u, 1000u}, {4u, 4000u}})
    ASSERT_EQ(d.QueAdd(dev, id, time), 1);
  EXPECT_EQ(d.QueDel(dev, 2000, 9), 1);
  EXPECT_EQ(d.QueDel(dev, 4000, 5), 1);  // no such item
  EXPECT_EQ(d.QueDel(dev, 4000, 4), 1);
  ASSERT_EQ(d.QuePack(dev), 1);
  std::vector<uint32_t> ids;
  for (const SimJob& j : p->jobs) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1000, 1000, 3000}));
  // Growing past the first 200 items keeps them all.
  for (uint32_t t = 1; t <= 450; ++t) ASSERT_EQ(d.QueAdd(dev, 77, 1000 + t), 1);
  EXPECT_EQ(p->jobs.size(), 453u);
  d.QueDestroy(dev);
  EXPECT_TRUE(p->jobs.empty());
}

// Day and month starts below are those of this zone.
constexpr const char* kZone = "Europe/Berlin";
constexpr uint32_t kDayStart = 1699916400;  // 2023-11-14 00:00 CET, the day of kStart

TEST_F(DornixSession, FirstSessionAnnouncesTheCatalogueThenValuesFollow) {
  tk::TzPin zone(kZone);
  _devdef* dev = Link(1, "SERNUMB=SIM_ELV0001");
  Draws({});
  const Messages first = Run(dev, REQ_CUR | REQ_ARC);
  EXPECT_EQ(dev->req, 0);
  EXPECT_EQ(dev->sessionEndTick, static_cast<uint32_t>(clock.MonotonicMs()));
  // 111 catalogue rows, 501 twice and 502 twice (at the start and the end).
  EXPECT_EQ(Count(first, "NEWOBJ="), 115);
  EXPECT_EQ(Count(first, "CUR="), 0);
  EXPECT_EQ(drawn, 0);
  const char* lines[] = {
      "NEWOBJ=502 DEV=SIM_ELV0001 TYPE=1 NAME=\"Разное//Код завершения сеанса связи\" SNAME=\"sessioncode\" PERIOD=0",
      "NEWOBJ=501 DEV=SIM_ELV0001 TYPE=2 NAME=\"Разное//Сеанс связи\" SNAME=\"session\" PERIOD=0",
      "NEWOBJ=65001 DEV=SIM_ELV0001 TYPE=1 NAME=\"Отчетные параметры//A+ day tar.1\" PERIOD=1 UNIT=\"kWh\"",
      "NEWOBJ=129001 DEV=SIM_ELV0001 TYPE=1 NAME=\"Графики нагрузки//Байт состояния\"",
      "NEWOBJ=129005 DEV=SIM_ELV0001 TYPE=1 NAME=\"Графики нагрузки//Канал 1\" PERIOD=1800 UNIT=\"W\"",
      "NEWOBJ=1000 DEV=SIM_ELV0001 TYPE=1 NAME=\"Текущие значения//A+ total\" PERIOD=0 UNIT=\"kWh\"",
  };
  for (const char* l : lines) EXPECT_TRUE(Has(first, MSG_KERNEL, l)) << l;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), std::make_pair(uint32_t{MSG_KERNEL}, std::string(lines[0])));
  EXPECT_EQ(first.back().first, uint32_t{MSG_SESSION_OK});
  EXPECT_EQ(first.back().second.rfind("Session sucessful, DEV=", 0), 0u) << first.back().second;
  EXPECT_TRUE(Has(first, MSG_INFO, "Выполняется генерация данных..\n"));

  // The kernel links what was announced; every row now gets a value, the
  // archive rows too, their archive value stamped at the period's start.
  LinkAnnounced(1, first);
  const uint32_t start = static_cast<uint32_t>(clock.WallSeconds());
  const Messages second = Run(dev);
  EXPECT_EQ(Count(second, "NEWOBJ="), 0);
  EXPECT_EQ(drawn, 111);
  // 111 rows, then 501 twice and 502 twice.
  EXPECT_EQ(Count(second, "CUR="), 115);
  EXPECT_EQ(Count(second, "ARC="), 115);
  const vardef* v = d.LookVar(dev, 65001, '?');
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(Has(second, MSG_KERNEL,
                  "CUR=81.9 OID=" + std::to_string(v->objid) + " TM=" + std::to_string(start) + " MID=65001"));
  EXPECT_TRUE(Has(second, MSG_KERNEL,
                  "ARC=81.9 OID=" + std::to_string(v->objid) + " TM=" + std::to_string(kDayStart) + " ATTR=1 MID=65001"));
  const vardef* code = d.LookVar(dev, 502, '?');
  const vardef* session = d.LookVar(dev, 501, '?');
  ASSERT_TRUE(code && session);
  const std::string oid = std::to_string(code->objid), sid = std::to_string(session->objid);
  const std::string t0 = std::to_string(start), t1 = std::to_string(start + 2);
  // The session code -1 with its alarm at the start, the pulse 1 then 0, the final code 1.
  std::vector<std::string> std;
  for (auto& [t, s] : second)
    if (t == MSG_KERNEL && (Key(s, "MID") == 501 || Key(s, "MID") == 502 || s.rfind("ALARM=", 0) == 0)) std.push_back(s);
  const std::vector<std::string> expected = {
      "CUR=-1 OID=" + oid + " TM=" + t0 + " MID=502",
      "ARC=-1 OID=" + oid + " TM=" + t0 + " ATTR=1 MID=502",
      "ALARM=" + oid + " LEV=1 TXT=\"SIM_ELV0001: Сеанс связи\"",
      "CUR=1 OID=" + sid + " TM=" + t0 + " MID=501",
      "ARC=1 OID=" + sid + " TM=" + t0 + " ATTR=1 MID=501",
      "CUR=0 OID=" + sid + " TM=" + t1 + " MID=501",
      "ARC=0 OID=" + sid + " TM=" + t1 + " ATTR=1 MID=501",
      "CUR=1 OID=" + oid + " TM=" + t0 + " MID=502",  // current at the time it is stored with
      "ARC=1 OID=" + oid + " TM=" + t0 + " ATTR=1 MID=502",
      "ALARM=" + oid + " LEV=1",
  };
  EXPECT_EQ(std, expected);
  EXPECT_EQ(second.back().first, uint32_t{MSG_SESSION_OK});

  // The values also wait as float records for the kernel.
  trend rec[200];
  const int n = d.GetVar(rec, 200);
  EXPECT_EQ(n, 113);
  EXPECT_EQ(rec[0].kind, TREND_CUR_FLOAT);
}

TEST_F(DornixSession, SerialNumberCheck) {
  struct Case {
    const char* text;
    bool ok;
    const char* line;  // the kernel line of the check
  };
  const Case cases[] = {
      {"SERNUMB=SIM_ELV0001", true, nullptr},
      {"SERNUMB=WRONG", false, "NEWDEV=SIM_ELV0001 TYPE=ELVIN NAME=\"Симуляция Elvin\""},
      {"", false, "NEWDEV=SIM_ELV0001 TYPE=ELVIN NAME=\"Симуляция Elvin\""},
      {"SERNUMB=NEWDEV_1", true, "DEFDEV=1 SN=NEWDEV_1 NEWSN=SIM_ELV0001 TYPE=ELVIN NAME=\"Симуляция Elvin\""},
  };
  for (const Case& c : cases) {
    _devdef* dev = Link(1, c.text);
    d.AddVarInfo(1, 502, 0, 'A', 55);
    tst::Drain(d);
    const Messages m = Run(dev);
    EXPECT_EQ(Count(m, "NEWDEV=") + Count(m, "DEFDEV="), c.line ? 1 : 0) << c.text;
    if (c.line) {
      EXPECT_TRUE(Has(m, MSG_KERNEL, c.line)) << c.text;
    }
    if (c.ok) {
      EXPECT_EQ(m.back().first, uint32_t{MSG_SESSION_OK});
      EXPECT_EQ(m.back().second.rfind("Session sucessful, DEV=", 0), 0u) << m.back().second;
      EXPECT_EQ(Count(m, "NEWOBJ=65001"), 1) << c.text;
      // The next session matches at once.
      const Messages next = Run(dev);
      EXPECT_EQ(Count(next, "NEWDEV=") + Count(next, "DEFDEV="), 0) << c.text;
      EXPECT_EQ(next.back().first, uint32_t{MSG_SESSION_OK});
      continue;
    }
    const std::string configured = c.text[0] ? "WRONG" : "";
    const std::string found = "Обнаружено новое устройство SIM_ELV0001 (ожидалось " + configured + ")";
    EXPECT_TRUE(Has(m, MSG_INFO, found)) << c.text;
    EXPECT_TRUE(Has(m, MSG_WARNING, "[-2] " + found)) << c.text;
    EXPECT_EQ(Count(m, "NEWOBJ="), 2) << c.text;  // the session object 501, twice; no values
    EXPECT_EQ(Count(m, "CUR=-2 OID=55 "), 1) << c.text;
    EXPECT_TRUE(Has(m, MSG_KERNEL, "ALARM=55 LEV=2 TXT=\"" + configured + ": Ошибка сеанса связи -2\"")) << c.text;
    EXPECT_EQ(m.back().first, uint32_t{MSG_SESSION_FAIL});
    EXPECT_EQ(m.back().second.rfind("Session unsucessful, DEV=", 0), 0u) << m.back().second;
    EXPECT_EQ(dev->req, 0);
    EXPECT_STREQ(DornixDriver::Plc(dev)->detected, "");
  }
}

TEST_F(DornixSession, ValueRulesByTypeLetter) {
  _devdef* dev = Link(1, "SERNUMB=SIM_ELV0001");
  struct Case {
    char letter;
    bool written;  // the host wrote 7 before
    std::vector<int> draws;
    std::vector<std::string> values;  // CUR values reported, one per generation
    int drawn;
    bool stillWritten;
  };
  const Case cases[] = {
      // The last value is held as a 32-bit float: 81.9 comes back as 81.9000015.
      {'A', false, {32767, 32767, 0}, {"81.9", "162.16200149536132", "158.91876251220702"}, 3, false},
      {'C', false, {0, 3276, 3275}, {"1", "2"}, 3, false},
      {'D', false, {16382, 16383, 0}, {"1", "0"}, 3, false},
      {'E', false, {}, {}, 0, false},
      {'E', true, {}, {"7"}, 0, false},
      {'S', true, {}, {"7"}, 0, false},
      {'Q', true, {}, {}, 0, true},  // left untouched
  };
  uint32_t mid = 2000;
  for (const Case& c : cases) {
    ++mid;
    ASSERT_EQ(d.AddVarInfo(1, mid, 0, c.letter, mid), 1);
    vardef* v = d.LookVar(dev, mid, '?');
    if (c.written) {
      v->value.u = 7;
      v->flags |= VAR_WRITE;
    }
    drawn = 0;
    Draws(std::deque<int>(c.draws.begin(), c.draws.end()));
    for (size_t i = 0; i < std::max<size_t>(c.draws.size(), 2); ++i) d.GenerateValue(dev, d.LookVar(dev, mid, '?'), 1234);
    std::vector<std::string> got;
    for (auto& [t, s] : tst::Drain(d))
      if (s.rfind("CUR=", 0) == 0) got.push_back(s.substr(4, s.find(' ') - 4));
    EXPECT_EQ(got, c.values) << c.letter;
    EXPECT_EQ(drawn, c.drawn) << c.letter;
    EXPECT_EQ((d.LookVar(dev, mid, '?')->flags & VAR_WRITE) != 0, c.stillWritten) << c.letter;
  }
  // The standard objects get nothing.
  for (uint32_t id : {500u, 501u, 502u}) {
    ASSERT_EQ(d.AddVarInfo(1, id, 0, 'A', id), 1);
    d.GenerateValue(dev, d.LookVar(dev, id, '?'), 1234);
  }
  EXPECT_TRUE(tst::Drain(d).empty());
}

TEST_F(DornixSession, AnalogValuesStayInRangeAndDrift) {
  _devdef* dev = Link(1, "SERNUMB=SIM_ELV0001");
  ASSERT_EQ(d.AddVarInfo(1, 1000, 0, 'A', 1), 1);
  d.random.Seed(42);
  double x = 0;
  for (int i = 0; i < 400; ++i) {
    d.GenerateValue(dev, d.LookVar(dev, 1000, '?'), 0);
    x = d.LookVar(dev, 1000, '?')->value.f;
    ASSERT_GE(x, 0);
    ASSERT_LE(x, 4095);
    tst::Drain(d);
  }
  EXPECT_NEAR(x, 2047, 700);  // near the middle after many steps
}

TEST_F(DornixSession, JobPass) {
  tk::TzPin zone(kZone);
  _devdef* dev = Link(1, "SERNUMB=SIM_ELV0001");
  const uint32_t cur0 = Key2MemInd(0x00100000, 0), cur1 = Key2MemInd(0x00100001, 0);
  for (auto [id, oid] : {std::pair{cur0, 1u}, {cur1, 2u}, {65001u, 3u}, {501u, 4u}, {502u, 5u}})
    ASSERT_EQ(d.AddVarInfo(1, id, 0, 'A', oid), 1);
  Draws({});
  auto job = [&](const std::string& text) {
    std::string t = text;
    ASSERT_EQ(d.DevString(dev, t.data()), 1);
  };
  auto values = [](const Messages& m, long mid) {
    std::vector<long> times;
    for (auto& [t, s] : m)
      if (s.rfind("ARC=", 0) == 0 && Key(s, "MID") == mid) times.push_back(Key(s, "TM"));
    return times;
  };

  // Two jobs at one time for two objects of one group: the first fills the
  // group, marking the second done.
  job("JOB=5000," + std::to_string(cur0));
  job("JOB=5000," + std::to_string(cur1));
  Messages m = Run(dev);
  EXPECT_EQ(values(m, cur0), (std::vector<long>{5000, 5000}));
  EXPECT_EQ(values(m, cur1), (std::vector<long>{5000}));
  EXPECT_EQ(Count(m, "NEWOBJ="), 0);
  EXPECT_EQ(DornixDriver::Plc(dev)->jobsPending, 0u);
  EXPECT_TRUE(DornixDriver::Plc(dev)->jobs.empty());

  // A job for an archive object fills its group at the job's time (the rest
  // of the group is announced), then the object itself; a daily value is
  // stamped at the start of its day.
  job("JOB=" + std::to_string(kStart) + ",65001");
  m = Run(dev);
  EXPECT_EQ(values(m, 65001), (std::vector<long>{kDayStart, kDayStart}));
  EXPECT_EQ(Count(m, "NEWOBJ="), 15);
  EXPECT_EQ(Count(m, "CUR="), 2 + 4);  // the job's two, 501 and 502 twice

  // Time 1 means now; the standard ids and time 0 generate nothing.
  const long now = clock.WallSeconds();
  job("JOB=1," + std::to_string(cur1));
  m = Run(dev);
  EXPECT_EQ(values(m, cur1), (std::vector<long>{now, now}));
  for (const char* text : {"JOB=9000,501", "JOB=0,65001"}) {
    job(text);
    m = Run(dev);
    EXPECT_EQ(Count(m, "CUR="), 4) << text;  // the session's own objects only
    EXPECT_EQ(Count(m, "NEWOBJ="), 0) << text;
    EXPECT_EQ(m.back().first, uint32_t{MSG_SESSION_OK});
  }
  // Without jobs the session runs over the catalogue again.
  m = Run(dev);
  EXPECT_EQ(Count(m, "NEWOBJ="), 111 - 3);
}

TEST_F(DornixSession, ArchiveValuesAreStampedAtTheStartOfTheirPeriod) {
  tk::TzPin zone(kZone);
  _devdef* dev = Link(1, "SERNUMB=SIM_ELV0001");
  const uint32_t day = Key2MemInd(0x00400000, 1), month = Key2MemInd(0x00500000, 1),
                 profile = Key2MemInd(0x00800001, 1), current = Key2MemInd(0x00000000, 0);
  uint32_t oid = 1;
  for (uint32_t id : {day, month, profile, current}) ASSERT_EQ(d.AddVarInfo(1, id, 0, 'A', oid++), 1);
  Draws({});
  // Archive stamps of each object in one session.
  auto stamps = [&](const Messages& m) {
    std::vector<long> out;
    for (uint32_t id : {day, month, profile, current})
      for (auto& [t, s] : m)
        if (s.rfind("ARC=", 0) == 0 && Key(s, "MID") == static_cast<long>(id)) out.push_back(Key(s, "TM"));
    return out;
  };
  // Sessions at 23:13:20, 23:43:20 (same day and month, next half hour) and,
  // after midnight, 00:13:20 of November 15.
  const long now0 = clock.WallSeconds();
  EXPECT_EQ(stamps(Run(dev)), (std::vector<long>{kDayStart, 1698793200, 1699999200, now0}));
  clock.Advance(1800 * 1000);
  const long now1 = clock.WallSeconds();
  EXPECT_EQ(stamps(Run(dev)), (std::vector<long>{kDayStart, 1698793200, 1700001000, now1}));
  clock.Advance(1800 * 1000);
  const long now2 = clock.WallSeconds();
  EXPECT_EQ(stamps(Run(dev)), (std::vector<long>{kDayStart + 86400, 1698793200, 1700002800, now2}));
}

TEST_F(DornixSession, JobThatComesDuringAPassWaitsForTheNextSession) {
  _devdef* dev = Link(1, "SERNUMB=SIM_ELV0001");
  ASSERT_EQ(d.AddVarInfo(1, 65001, 0, 'A', 1), 1);
  std::string late = "JOB=8000,65005";
  bool sent = false;
  d.random.Inject([&] {
    if (!sent) {
      sent = true;  // the kernel's text, while the pass draws its first value
      EXPECT_EQ(d.DevString(dev, late.data()), 1);
    }
    return 0;
  });
  std::string text = "JOB=7000,65001";
  ASSERT_EQ(d.DevString(dev, text.data()), 1);
  Run(dev);
  DornixPlc* p = DornixDriver::Plc(dev);
  ASSERT_TRUE(sent);
  ASSERT_EQ(p->jobs.size(), 1u);
  EXPECT_EQ(p->jobs[0].id, 65005u);
  EXPECT_EQ(p->jobs[0].time, 8000u);
  EXPECT_EQ(p->jobsPending, 1u);
}

TEST_F(DornixSession, ObjectsLinkedDuringASession) {
  // The kernel links the announced objects while the driver still walks
  // the catalogue: the object table grows under the running session.
  _devdef* dev = Link(1, "SERNUMB=SIM_ELV0001");
  for (const SimPrm& r : SimCodePrm()) {
    if (r.kind == 1) {
      ASSERT_EQ(d.AddVarInfo(1, Key2MemInd(r.code, r.period != 0), 0, 'A', nextOid++), 1);
    }
  }
  std::atomic<bool> done{false};
  std::thread kernel([&] {
    for (uint32_t i = 0; i < 3000 && !done; ++i) d.AddVarInfo(1, 900000 + i, 0, 'A', 50000 + i);
  });
  int sessions = 0;
  while (sessions < 20) {
    Run(dev);
    ++sessions;
  }
  done = true;
  kernel.join();
  EXPECT_EQ(Count(Run(dev), "CUR="), 111);
}

TEST_F(DornixSession, ThreadTurns) {
  _devdef* one = Link(1, "SERNUMB=SIM_ELV0001");
  _devdef* two = Link(2, "SERNUMB=SIM_ELV0001");
  ASSERT_EQ(d.AddVarInfo(1, 3000, 0, 'E', 9), 1);
  d.LookVar(one, 3000, 'E')->value.u = 5;
  one->status = 0x40;
  d.Begin();
  EXPECT_EQ(one->status, 0);
  trend rec[4];
  ASSERT_EQ(d.GetVar(rec, 4), 1);
  EXPECT_EQ(rec[0].kind, TREND_CUR);
  EXPECT_EQ(rec[0].oid, 9u);
  EXPECT_EQ(rec[0].value, 0u);

  // Idle: nothing; the kernel's connect request is answered without a port.
  EXPECT_TRUE(d.Turn());
  EXPECT_TRUE(tst::Drain(d).empty());
  d.flags |= DRV_CONNECT;
  EXPECT_TRUE(d.Turn());
  EXPECT_EQ(tst::Drain(d), (Messages{{MSG_KERNEL, "PORTCONNECTED=1"}}));
  EXPECT_EQ(d.portState.load(), PORT_CONNECTED);
  EXPECT_EQ(d.flags.load() & DRV_CONNECT, 0);

  // Both request bits: one session; only the asked device.
  two->req = REQ_CUR | REQ_ARC;
  const uint64_t before = clock.MonotonicMs();
  EXPECT_TRUE(d.Turn());
  const Messages m = tst::Drain(d);
  EXPECT_EQ(Count(m, "Session", MSG_SESSION_OK), 1);
  EXPECT_EQ(clock.MonotonicMs() - before, 2000u);
  EXPECT_EQ(two->status & 3, 3);
  EXPECT_EQ(one->status & 3, 0);

  d.stop = 1;
  EXPECT_FALSE(d.Turn());
  EXPECT_EQ(d.stop.load(), 2);
  EXPECT_EQ(d.portState.load(), PORT_CLOSED);
  EXPECT_EQ(tst::Drain(d), (Messages{{MSG_LOG, "Shutdown"}}));
}

TEST_F(DornixSession, DeepPassWhileTheKernelPollsAtItsPaceLosesNothing) {
  // 800 days of one group: many times what the message ring holds.
  _devdef* dev = Link(1, "SERNUMB=SIM_ELV0001");
  ASSERT_EQ(d.AddVarInfo(1, 65001, 0, 'A', 1), 1);
  constexpr uint32_t kDays = 800, kFirst = 1600000000 - 1600000000 % 86400;
  for (uint32_t i = 0; i < kDays; ++i) {
    std::string text = "JOB=" + std::to_string(kFirst + i * 86400) + ",65001";
    ASSERT_EQ(d.DevString(dev, text.data()), 1);
  }
  std::atomic<bool> done{false};
  Messages got;
  std::thread kernel([&] {
    std::vector<unsigned char> buf(kMsgBuffer);
    trend recs[16];
    for (bool last = false; !last;) {
      last = done.load();
      while (d.GetDLLMsg(reinterpret_cast<_msgdef*>(buf.data()), kMsgBuffer)) {
        const auto* m = reinterpret_cast<const _msgdef*>(buf.data());
        if (m->type != MSG_KERNEL || strncmp(m->text, "PORT=", 5) != 0) got.emplace_back(m->type, m->text);
        // The kernel links what the driver announces, growing the device's
        // object array while the driver may wait for room.
        if (m->type == MSG_KERNEL && strncmp(m->text, "NEWOBJ=", 7) == 0) {
          const std::string line = m->text;
          const uint32_t id = static_cast<uint32_t>(strtoul(line.c_str() + 7, nullptr, 10));
          d.AddVarInfo(1, id, 0, "?ADSE"[std::max(0L, std::min(4L, Key(line, "TYPE")))], nextOid++);
        }
      }
      d.GetVar(recs, 16);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  dev->req |= REQ_CUR;
  EXPECT_TRUE(d.Turn());
  done = true;
  kernel.join();
  std::set<long> days;
  for (auto& [t, s] : got)
    if (t == MSG_KERNEL && s.rfind("ARC=", 0) == 0 && Key(s, "MID") == 65001) days.insert(Key(s, "TM"));
  EXPECT_EQ(days.size(), size_t{kDays});
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().first, uint32_t{MSG_SESSION_OK});
  EXPECT_EQ(got.back().second.rfind("Session sucessful, DEV=", 0), 0u) << got.back().second;
}

}  // namespace
