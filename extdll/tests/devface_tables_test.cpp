/*
 * Checks how a driver instance builds its tables of devices and objects, and how it starts and is
 * torn down. AddDevInfo turns a device string into a _devdef in the driver's list, and AddVarInfo
 * then files vardef records in that device's array, so the device has to be linked first. Linking
 * a known id again updates the entry in place. Each test makes its own TestDriver, so nothing
 * carries over between tests.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Clock.h"
#include "TestDriver.h"

namespace {

using tst::TestDriver;

TEST(ExtdllDevices, DefaultsThenOnlyPresentKeysChange) {
  TestDriver d;
  _devdef* dev = d.AddDevInfo(7, "NAME=\"Счётчик 1\" TOUT=3 RESP=9000 NSTANC=4");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->id, 7);
  EXPECT_STREQ(dev->NAME, "Счётчик 1");
  EXPECT_EQ(dev->TOUT, 3);
  EXPECT_EQ(dev->RESP, 9000);
  // NSTANC is kept on the driver, not on the device, so one device's string sets it for the whole
  // instance.
  EXPECT_EQ(d.NSTANC, 4);
  // Keys not given keep their defaults.
  EXPECT_EQ(dev->TOUTCNT, 20);
  EXPECT_EQ(dev->WSILENT, 0);
  EXPECT_EQ(dev->REVERS, 50);
  EXPECT_EQ(dev->MINDELTA, 5);
  EXPECT_EQ(dev->MAXCORR, 8);
  EXPECT_EQ(dev->MAXDELTA, 360);
  EXPECT_EQ(dev->passwMode, 1);

  // Relinking id 7 returns the same record and replaces devstr. Keys absent from the new string
  // keep the earlier link's values, not the defaults: TOUT stays 3 instead of going back to 10.
  _devdef* again = d.AddDevInfo(7, "REVERS=0 MAXDELTA=100");
  EXPECT_EQ(again, dev);
  EXPECT_EQ(d.devs, dev);
  EXPECT_EQ(dev->next, nullptr);
  EXPECT_STREQ(dev->devstr, "REVERS=0 MAXDELTA=100");
  EXPECT_EQ(dev->REVERS, 0);
  EXPECT_EQ(dev->MAXDELTA, 100);
  EXPECT_EQ(dev->TOUT, 3);
  EXPECT_STREQ(dev->NAME, "Счётчик 1");

  // A new device goes in front.
  _devdef* second = d.AddDevInfo(8, nullptr);
  EXPECT_EQ(d.devs, second);
  EXPECT_EQ(second->next, dev);
  EXPECT_EQ(d.FindDev(7), dev);
  EXPECT_EQ(d.FindDev(9), nullptr);
}

// A leading '@' gives mode 2 and a leading '#' mode 0, and the mark is stripped; elsewhere in the
// value it is an ordinary character. Quotes come off first, so "@a b" in quotes still gives mode
// 2.
TEST(ExtdllDevices, PasswordModesAndBounds) {
  struct Case {
    const char* text;
    const char* password;
    int mode;
  };
  const Case cases[] = {
      {"PASSW=@secret", "secret", 2},
      {"PASSW=#secret", "secret", 0},
      {"PASSW=se@cret", "se@cret", 1},
      {"PASSW=\"@a b\"", "a b", 2},
  };
  TestDriver d;
  // All cases relink device 1, so the third also shows that a plain password sets the mode back to
  // 1 after '#' had made it 0.
  for (const Case& c : cases) {
    _devdef* dev = d.AddDevInfo(1, c.text);
    EXPECT_STREQ(dev->PASSW, c.password) << c.text;
    EXPECT_EQ(dev->passwMode, c.mode) << c.text;
  }
  // Values longer than the fields are cut.
  std::string text = "PASSW=" + std::string(100, 'p') + " NAME=" + std::string(400, 'n');
  _devdef* dev = d.AddDevInfo(2, text.c_str());
  EXPECT_EQ(strlen(dev->PASSW), 63u);
  EXPECT_EQ(strlen(dev->NAME), 255u);
}

TEST(ExtdllDevices, DebugLineHidesPasswords) {
  TestDriver d;
  d.AddDevInfo(1, "PASSW=abc");
  EXPECT_TRUE(tst::Drain(d).empty());  // debug lines need the driver flag
  d.flags |= DRV_DEBUG;
  // The mask covers the mode mark too but leaves the quotes. In GATE only the second
  // comma-separated part is hidden, whatever the case of the key.
  d.AddDevInfo(1, "NAME=x PASSW=\"@my pw\" GATE=IPT:user,topsecret,12345 gate=ipt:u,pw");
  auto msgs = tst::Drain(d);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].first, MSG_DEBUG);
  EXPECT_EQ(msgs[0].second,
            "DLL.AddDevInfo(1,NAME=x PASSW=\"***\" GATE=IPT:user,***,12345 gate=ipt:u,***)\n");
}

TEST(ExtdllObjects, LinkReuseAndGrowth) {
  TestDriver d;
  // An unknown device is not created on demand: the object is refused with -1 and a warning.
  EXPECT_EQ(d.AddVarInfo(5, 501, 0, 'A', 100), -1);
  auto msgs = tst::Drain(d);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], std::make_pair(uint32_t{MSG_WARNING}, std::string("VarLink(): unknown Device 5\n")));

  _devdef* dev = d.AddDevInfo(5, "");
  EXPECT_EQ(d.AddVarInfo(5, 501, 0x80000000u, 'A', 100), 1);
  ASSERT_EQ(dev->nvars, 1);
  EXPECT_EQ(dev->vars[0].flags, uint32_t{VAR_SPECIAL});
  // Plays a driver that has stored a value, so that the relink below must clear both the value and
  // the fresh mark; otherwise 77, read for parameter 501, would count as a value of 502.
  dev->vars[0].value.u = 77;
  dev->vars[0].flags |= VAR_FRESH;

  // The same kernel object replaces its record; the count stays.
  EXPECT_EQ(d.AddVarInfo(5, 502, 0, 'D', 100), 1);
  ASSERT_EQ(dev->nvars, 1);
  const vardef& v = dev->vars[0];
  EXPECT_EQ(v.param, 502u);
  EXPECT_EQ(v.type, 'D');
  EXPECT_EQ(v.devid, 5);
  EXPECT_EQ(v.flags, 0u);
  EXPECT_EQ(v.value.u, 0u);

  // Past the first 100 records the array grows and keeps what it held.
  for (uint32_t i = 1; i <= 150; ++i) ASSERT_EQ(d.AddVarInfo(5, 1000 + i, 0, 'A', 100 + i), 1);
  EXPECT_EQ(dev->nvars, 151);
  EXPECT_EQ(dev->capvars, 200);
  // Growth may move the array, so records are reached through dev->vars again. Object 100 stays at
  // index 0, and the last one is 100 + 150 = 250.
  EXPECT_EQ(dev->vars[0].objid, 100u);
  EXPECT_EQ(dev->vars[150].objid, 250u);
}

TEST(ExtdllObjects, LookVarWildcards) {
  TestDriver d;
  _devdef* dev = d.AddDevInfo(1, "");
  d.AddVarInfo(1, 501, 0, 'D', 11);
  d.AddVarInfo(1, 600, 0, 'A', 12);
  d.AddVarInfo(1, 600, 0, 'S', 13);
  // Both '?' and a blank match any type; a letter has to equal the record's type.
  EXPECT_EQ(d.LookVar(dev, 501, '?')->objid, 11u);
  EXPECT_EQ(d.LookVar(dev, 501, ' ')->objid, 11u);
  EXPECT_EQ(d.LookVar(dev, 501, 'A'), nullptr);
  EXPECT_EQ(d.LookVar(dev, 600, 'S')->objid, 13u);
  EXPECT_EQ(d.LookVar(dev, 600, '?')->objid, 12u);  // the first one
  EXPECT_EQ(d.LookVar(dev, 700, '?'), nullptr);
  EXPECT_EQ(d.LookVar(nullptr, 600, '?'), nullptr);
}

TEST(ExtdllDevices, SessionEndAndDeviceClock) {
  ts::FakeClock clock(1700000000);
  ts::ScopedClock use(&clock);
  TestDriver d;
  _devdef* dev = d.AddDevInfo(1, "");
  EXPECT_EQ(d.CurTime(dev), 1700000000u);  // no record yet: now
  // Creates dev->plc, which the clock offset and session start below need.
  d.AddDevInfoEx(dev);
  dev->status = DEV_SESSION | 0x01;
  // Only the session bit is cleared, 0x01 stays. The result is stored in 16 unsigned bits, so -5
  // reads back as 65531.
  EXPECT_EQ(d.EndSession(dev, -5), 0);
  EXPECT_EQ(dev->status, 0x01);
  EXPECT_EQ(dev->result, static_cast<uint16_t>(-5));

  dev->plc->clockOffset = -30;
  dev->plc->sessionStart = 1600000000;
  EXPECT_EQ(d.CurTime(dev), 1700000000u - 30);
  // The flag makes the session start the base in place of the current time; the offset applies
  // either way, giving 1599999970 here and 1699999970 before.
  dev->plc->FLAGS = PLC_SESSION_NOW;
  EXPECT_EQ(d.CurTime(dev), 1600000000u - 30);
}

TEST(ExtdllInstance, DestroyFreesDevicesAfterTheDriversHook) {
  int destroyed = 0;
  auto* d = new TestDriver;
  // The counter lives outside the driver, so it can still be read once the instance is gone.
  d->queDestroyed = &destroyed;
  for (int id : {1, 2, 3}) {
    _devdef* dev = d->AddDevInfo(id, "NAME=x");
    d->AddDevInfoEx(dev);
    d->AddVarInfo(id, 501, 0, 'A', 10u + static_cast<uint32_t>(id));
  }
  // An archive record and an unread message are left pending, so Destroy meets an instance that
  // still holds data.
  d->AddArc(d->devs, &d->devs->vars[0], 1, 2);
  d->DLLMessage(MSG_INFO, "left in the ring");
  driver::Destroy(d);
  EXPECT_EQ(destroyed, 3);
  driver::Destroy(nullptr);
}

TEST(ExtdllInstance, InitialState) {
  TestDriver d;
  EXPECT_EQ(d.handle, -1);
  EXPECT_EQ(d.portId, -1);
  EXPECT_TRUE(d.Usable());
  EXPECT_EQ(d.dvalid.load(), extdll::kValid);
  EXPECT_EQ(d.parity, 'N');
  EXPECT_EQ(d.openWait, 120u);
  EXPECT_EQ(d.NSTANC, -1);
  EXPECT_EQ(d.stop.load(), 0);
  char err[64];
  d.GetLastError(err, sizeof err);
  EXPECT_STREQ(err, "<error text>");
  // SesErr hands its code back, so a caller can record the error and return it in one statement;
  // without a text, "error code" stands in.
  EXPECT_EQ(d.SesErr(-9, "Порт %s", "COM1"), -9);
  d.GetLastError(err, sizeof err);
  EXPECT_STREQ(err, "[-9] Порт COM1");
  EXPECT_EQ(d.SesErr(-3), -3);
  d.GetLastError(err, sizeof err);
  EXPECT_STREQ(err, "[-3] error code");
}

}  // namespace
