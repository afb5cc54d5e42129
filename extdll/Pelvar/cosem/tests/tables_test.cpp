// The unit and alarm texts at the edges of their tables.
#include <gtest/gtest.h>

#include "cosem/Cosem.h"

namespace {

TEST(CosemTables, UnitTexts) {
  struct {
    unsigned code;
    const char* text;
  } cases[] = {{0, "??"}, {27, "W"}, {30, "Wh"}, {32, "Varh"}, {38, "W"}, {48, "V2h"},
               {49, "A2h"}, {52, "K"}, {54, "1/(A2h)"}, {55, nullptr}, {255, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.text) {
      EXPECT_STREQ(UnitText(c.code), c.text);
    } else {
      EXPECT_EQ(UnitText(c.code), nullptr);
    }
  }
}

TEST(CosemTables, AlarmTexts) {
  EXPECT_STREQ(SL7000alarms[0], "ВНУТР._ОШИБКА_RAM");
  EXPECT_STREQ(SL7000alarms[12], "ОТКРЫТИЕ_КРЫШКИ");
  EXPECT_STREQ(SL7000alarms[kSl7000Alarms - 1], "ПРЕВЫШЕНИЕ_НАГРУЗКИ");
  EXPECT_STREQ(SL7000alarms[41], "Alarm_№41");
  EXPECT_STREQ(SL7000alarms[50], "Alarm_№50");
}

}  // namespace
