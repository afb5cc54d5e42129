// The check values of Checks.h against the published check values of their
// standards.
#include <gtest/gtest.h>

#include "Checks.h"

namespace {

TEST(Checks, NmeaAndCrc24MatchTheirPublishedValues) {
  EXPECT_EQ(tk::NmeaSentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"),
            "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n");
  // The catalogue's check value of CRC-24/OPENPGP over "123456789".
  EXPECT_EQ(tk::Crc24("123456789"), 0x21CF02u);
  const std::string f = tk::DaskoFrame(0xFFFF, 0x0201, std::string("\x97\x01\x02", 3));
  ASSERT_EQ(f.size(), 12u);
  const uint32_t crc = tk::Crc24(f.substr(3, 5));
  EXPECT_EQ(f.substr(0, 3), std::string({static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8 & 0xFF),
                                         static_cast<char>(crc >> 16)}));
  EXPECT_EQ(f.substr(3, 5), std::string("\xFF\xFF\x01\x02\x03", 5));
  EXPECT_EQ(static_cast<unsigned char>(f[11]), (0x97 + 1 + 2 - 1) & 0xFF);
}

}  // namespace
