// The OE bus encodings: device times both ways, the four- and six-byte
// floats, the device's error and intervention tables, and the report
// name of the shared writer for a report whose name comes at its end.
#include <sys/stat.h>

#include "OEBusFixture.h"
#include "oe22/OE22.h"
#include "oebus/OEBus.h"

namespace {

using namespace oebt;

// A device time packs minutes since local midnight of 2000-01-01 in its upper 24 bits and seconds
// in the low byte: 0xA1E is minute 0x0A and second 0x1E, hence 00:10:30.
TEST(OEBusTime, DeviceTimesBothWays) {
  tk::TzPin tz("Europe/Kiev");
  const uint32_t epoch = MakeSec(2000, 1, 1, 0, 0, 0);
  // Kiev midnight comes two hours before the UTC one in winter, so this fails if the pinned zone
  // did not take effect.
  EXPECT_EQ(epoch, kEpoch - 2 * 3600);  // local midnight
  const struct {
    uint32_t device;
    uint32_t time;
  } cases[] = {
      {0x0, epoch},
      {0xA1E, epoch + 10 * 60 + 30},  // 00:10:30
      {0x79AF4000, MakeSec(2015, 3, 1, 0, 0, 0)},  // 7,974,720 minutes
      {0x79AF403B, MakeSec(2015, 3, 1, 0, 0, 59)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OEVPTime(c.device), c.time) << std::hex << c.device;
    EXPECT_EQ(OEVPTime2(c.time), c.device) << c.time;
  }
  // Time 0 lies before the device's epoch; it must give 0, not a negative minute count wrapped
  // into the word.
  EXPECT_EQ(OEVPTime2(0), 0u);
}

// The first byte holds the exponent above a sign in bit 0, then the mantissa follows, low byte
// first. Four bytes mean mantissa x 2^(exponent - 87), six bytes mantissa x 2^(exponent - 103):
// 0xCE is exponent 103, so mantissa 1 reads 1.0. Exponent 0 is zero whatever the mantissa and
// sign.
TEST(OEBusFloat, Sf3AndSf5FromTheirDefinition) {
  const struct {
    std::string bytes;
    double value;
  } sf3s[] = {
      {B({0x8E, 0x00, 0x00, 0xC0}), 192.0},  // exponent 71, 0xC00000 x 2^-16
      {B({0x8F, 0x00, 0x00, 0xC0}), -192.0},
      {B({0x00, 0x00, 0x00, 0xC0}), 0.0},
      {B({0x01, 0xFF, 0xFF, 0xFF}), 0.0},
      {B({0x02, 0x01, 0x00, 0x00}), std::ldexp(1.0, -86)},  // the smallest exponent that counts
      {Sf3(0.1), 0.1},
  };
  for (const auto& c : sf3s) {
    sf3 v;
    memcpy(v.b, c.bytes.data(), 4);
    // The tolerance is relative, so the rows expecting 0.0 must match exactly.
    EXPECT_NEAR(OE22flt(v), c.value, std::fabs(c.value) * 1e-7) << Hex(c.bytes);
  }
  const struct {
    std::string bytes;
    double value;
  } sf5s[] = {
      {B({0xCE, 1, 0, 0, 0, 0}), 1.0},
      {B({0xCF, 1, 0, 0, 0, 0}), -1.0},
      {B({0x01, 1, 0, 0, 0, 0x80}), 0.0},
      {B({0xCE, 0, 0, 0, 0, 0x80}), std::ldexp(1.0, 39)},
      {Sf5(123456.789), 123456.789},
  };
  for (const auto& c : sf5s) {
    sf5 v;
    memcpy(v.b, c.bytes.data(), 6);
    EXPECT_NEAR(OE22flt(v), c.value, std::fabs(c.value) * 1e-9) << Hex(c.bytes);
  }
}

TEST(OEBusTables, ErrorsInterventionsAndTheirFields) {
  EXPECT_STREQ(OEBusErrText(0xE5), "Неверный пароль");
  EXPECT_STREQ(OEBusErrText(0x07), "В заданном интервале нет данных");
  // A code without an entry still gets a printable text.
  EXPECT_STREQ(OEBusErrText(0x42), "Неизвестная ошибка");
  EXPECT_EQ(OEBusActOf(31).form, 5);
  EXPECT_STREQ(OEBusActOf(200).name, "Неизвестное вмешательство");
  const struct {
    int form;
    std::string field;
    const char* text;
    double value;
  } cases[] = {
      {0, B({1, 2, 3, 4}), "", 0},
      {1, Sf3(2.5), "2.500", 2.5},
      {2, B({14, 1, 6, 0}), "MAE", 0},  // display codes
      {2, B({44, 1, 99, 0}), "?A?", 0},  // codes outside the alphabet
      {3, B({7, 1, 2, 3}), "7.000", 7},
      {4, B({0x34, 0x12, 9, 9}), "4660.000", 0x1234},
      {5, B({0x00, 0, 0, 0}), "1.000", 1},
      {5, B({0x40, 0, 0, 0}), "0.100", 0.1},
      {5, B({0x80, 0, 0, 0}), "0.010", 0.01},
      {5, B({0xC0, 0, 0, 0}), "0.001", 0.001},
      {5, B({0x41, 0, 0, 0}), "0.000", 0},
      {6, B({0x0F, 0x03, 0x1C, 0}), "2015/03/28", 0},
      {7, B({23, 5, 9, 0}), "23:05:09", 0},
  };
  for (const auto& c : cases) {
    char text[64];
    // The form decides how the four bytes are read. Form 4 takes two bytes, low one first, and
    // ignores the rest: 0x34, 0x12 is 0x1234, printed as 4660.000. Form 5 picks 1, 0.1, 0.01 or
    // 0.001 by the top two bits, yet 0x41 gives 0. Text-only forms return 0.
    const double v = OEBusActField(c.form, reinterpret_cast<const unsigned char*>(c.field.data()), text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.form << " " << Hex(c.field);
    EXPECT_DOUBLE_EQ(v, c.value) << c.form << " " << Hex(c.field);
  }
}

// A report whose name is known only at its end goes to a temporary file,
// renamed over a report of that name in one step; form 0 leaves nothing.
TEST(OEBusReportFile, TemporaryFileRenamedOverTheReport) {
  tk::TzPin tz("UTC");
  tk::TempDir dir;
  tst::TestDriver d;
  const std::string folder = dir.path() + "/";
  const std::string name = ReportName(folder.c_str(), "OEVP_001234", 9, kEpoch);
  EXPECT_EQ(name, folder + "OEVP_001234_09_000101_000000.txt");
  // An earlier report under the very name that Close will build.
  tk::WriteFile(name, "old listing\n");
  {
    ReportFile f(d, 3, folder.c_str());
    ASSERT_TRUE(f.ok());
    f.Printf("new listing\n");
    const std::vector<std::string> open = Files(dir.path());
    // Until Close the old report stays in place beside the temporary file.
    ASSERT_EQ(open.size(), 2u);
    struct stat st {};
    for (const std::string& n : open) {
      // Only the temporary file's name starts with LOG; if none did, st would stay zeroed and the
      // mode check below would fail.
      if (n.rfind("LOG", 0) == 0) {
        ASSERT_EQ(stat(dir.file(n).c_str(), &st), 0);
      }
    }
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_TRUE(f.Close("OEVP_001234", 9, kEpoch));
  }
  EXPECT_EQ(Files(dir.path()), std::vector<std::string>{"OEVP_001234_09_000101_000000.txt"});
  EXPECT_EQ(tk::ReadFile(name), "new listing\n");
  const std::vector<std::string> lines = tst::KernelLines(d);
  ASSERT_EQ(lines.size(), 1u);
  // LOGTYPE repeats the form and DT the report's time in Unix seconds; LOGDATA carries the final
  // path, not the temporary one.
  EXPECT_EQ(lines[0], "LOGS=3 LOGTYPE=9 DT=946684800 LOGDATA=\"" + name + "\"");
  {
    ReportFile f(d, 3, folder.c_str());
    f.Printf("nothing\n");
    EXPECT_FALSE(f.Close("OEVP_001234", 0, kEpoch));
  }
  {
    ReportFile f(d, 3, folder.c_str());  // dropped unfinished
    f.Printf("half\n");
  }
  // Covers both blocks above: the form 0 close and the destructor without a close each removed
  // their temporary file.
  EXPECT_EQ(Files(dir.path()).size(), 1u);
  EXPECT_TRUE(tst::KernelLines(d).empty());
  // No folder to write in: an error line, nothing else.
  ReportFile none(d, 3, (dir.path() + "/missing/").c_str());
  EXPECT_FALSE(none.ok());
  // Writing and closing after a failed open must be harmless and add no second message.
  none.Printf("lost\n");
  EXPECT_FALSE(none.Close("OEVP_001234", 9, kEpoch));
  const auto msgs = tst::Drain(d);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].first, static_cast<uint32_t>(MSG_ERROR));
}

}  // namespace
