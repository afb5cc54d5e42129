// The A-XDR data tree: decoding tables (byte orders, the type-51 rule,
// result lists, hostile counts and nesting), encoding, printing, scaling.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Pelvar.h"
#include "TestDriver.h"
#include "dlms/Dlms.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two digits at a time and skips blanks one by one, so "01 82" and "0182" give the same
// bytes. The loop stops when fewer than two characters are left, so a lone last digit is dropped
// without an error; a pair that does not start as a hex number makes std::stoi throw.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A device of the type, for the decoder's byte order.
struct Device {
  // dev only borrows p: both live in this object, and p's type must be set before the decoder
  // looks at it through dev.plc.
  explicit Device(uint32_t type) {
    p.type = type;
    dev.plc = &p;
  }
  // Members are destroyed in reverse order, dev before p, so the borrowed pointer is cleared first
  // and dev's own destruction never sees it.
  ~Device() { dev.plc = nullptr; }
  plc p;
  _devdef dev;
};

// Decodes data under the type: the bytes consumed, or -1 on failure.
int Decode(uint32_t type, const Bytes& data, _COS_DATA* node) {
  Device d(type);
  // The last argument points at the last byte, not one past it, so data must hold at least one
  // byte. On success the decoder returns the first byte it did not read, which makes the
  // difference below the count consumed.
  const unsigned char* end = CosData(&d.dev, node, data.data(), data.data() + data.size() - 1);
  return end ? static_cast<int>(end - data.data()) : -1;
}

struct Case {
  const char* name;
  uint32_t type;
  Bytes data;
  int consumed;  // -1: the decode fails
  // Runs after a failed decode too, so a row can state what a broken input leaves in the node;
  // nullptr skips it.
  std::function<void(const _COS_DATA&)> check;
};

Bytes Plus(Bytes b, size_t zeros) {
  b.insert(b.end(), zeros, 0);
  return b;
}

// Some rows fail on purpose and still look at the node. Float32Third announces three elements, and
// the third has tag 0x17, which is not decoded: the call fails but the two elements before it
// stay. HugeCountFewBytes announces 65,535 elements with three bytes behind the count and must
// leave no items at all. Under type 51 the tags 01 and 02 with a count are read as a plain string,
// so 02 03 41 42 43 gives the octets "ABC".
std::vector<Case> Cases() {
  // The same bytes serve two byte orders. High byte first, 01 00 is 256, and 4 header bytes plus
  // 256 nulls make 260 consumed; low byte first it is 1, so a single null follows and 5 bytes are
  // consumed.
  const Bytes count256 = Plus(Hex("01 82 01 00"), 256);
  Bytes nested;
  // Each pair 01 01 is an array of one element, so this opens 10,000 levels around one null. The
  // input is well formed, and only a limit on depth can refuse it; deep32 below shows that 32
  // levels must still pass.
  for (int i = 0; i < 10000; i++) nested.insert(nested.end(), {1, 1});
  nested.push_back(0);
  Bytes deep32;
  for (int i = 0; i < 32; i++) deep32.insert(deep32.end(), {1, 1});
  deep32.push_back(0);
  return {
      {"Count256", 3, count256, 260, [](const _COS_DATA& n) {
         EXPECT_EQ(n.tag, COS_ARRAY);
         EXPECT_EQ(n.value, 256u);
         EXPECT_EQ(n.items.size(), 256u);
       }},
      {"Count1LowFirst", 38, count256, 5, [](const _COS_DATA& n) { EXPECT_EQ(n.items.size(), 1u); }},
      {"OneByteLongCount", 3, Plus(Hex("02 81 03"), 3), 6, [](const _COS_DATA& n) { EXPECT_EQ(n.value, 3u); }},
      {"DwordHighFirst", 3, Hex("06 00 00 01 00"), 5, [](const _COS_DATA& n) { EXPECT_EQ(n.value, 256u); }},
      {"DwordLowFirst38", 38, Hex("06 00 00 01 00"), 5, [](const _COS_DATA& n) { EXPECT_EQ(n.value, 65536u); }},
      {"DwordLowFirst51", 51, Hex("06 00 00 01 00"), 5, [](const _COS_DATA& n) { EXPECT_EQ(n.value, 65536u); }},
      {"DwordLowFirst55", 55, Hex("06 00 00 01 00"), 5, [](const _COS_DATA& n) { EXPECT_EQ(n.value, 65536u); }},
      {"Float32Third", 3, Hex("01 03 11 01 11 02 17 00 00 00 00"), -1, [](const _COS_DATA& n) {
         EXPECT_EQ(n.value, 2u);
         ASSERT_EQ(n.items.size(), 2u);
         EXPECT_EQ(n.items[1].value, 2u);
       }},
      {"EmptyVisible", 3, Hex("0A 00"), 2, [](const _COS_DATA& n) {
         EXPECT_EQ(n.tag, COS_VISIBLE);
         EXPECT_EQ(n.value, 0u);
         EXPECT_STREQ(n.bytes.c_str(), "");
       }},
      {"ResultList", 3, Hex("0C 02 01 04 00 11 05"), 7, [](const _COS_DATA& n) {
         EXPECT_EQ(n.tag, COS_ARRAY);
         ASSERT_EQ(n.items.size(), 2u);
         EXPECT_EQ(n.items[0].tag, COS_EXCODE);
         EXPECT_EQ(n.items[0].value, 4u);
         EXPECT_EQ(n.items[1].tag, COS_UINT8);
         EXPECT_EQ(n.items[1].value, 5u);
       }},
      {"ResultChoiceLastByte", 3, Hex("0D 01 00"), 3, [](const _COS_DATA& n) {
         ASSERT_EQ(n.items.size(), 1u);
         EXPECT_EQ(n.items[0].tag, COS_EXCODE);
         EXPECT_EQ(n.items[0].value, 0u);
       }},
      {"ResultListShort", 3, Hex("0C 02 00"), -1, nullptr},
      {"Type51Structure", 51, Hex("02 03 41 42 43"), 5, [](const _COS_DATA& n) {
         EXPECT_EQ(n.tag, COS_OCTETS);
         EXPECT_EQ(n.value, 3u);
         EXPECT_EQ(n.bytes, "ABC");
       }},
      {"Type51Short", 51, Hex("01 04 41 42 43"), -1, nullptr},
      {"Octets", 3, Hex("09 03 01 00 FF"), 5, [](const _COS_DATA& n) { EXPECT_EQ(n.bytes, std::string("\x01\0\xFF", 3)); }},
      {"BitString", 3, Hex("04 0A FF C0"), 4, [](const _COS_DATA& n) {
         EXPECT_EQ(n.value, 10u);
         EXPECT_EQ(n.bytes.size(), 2u);
       }},
      {"Long64", 3, Hex("14 FF FF FF FF FF FF FF FE"), 9,
       [](const _COS_DATA& n) { EXPECT_EQ(static_cast<int64_t>(n.value64), -2); }},
      {"Long64LowFirst", 55, Hex("15 02 00 00 00 00 00 00 00"), 9, [](const _COS_DATA& n) { EXPECT_EQ(n.value64, 2u); }},
      {"Long", 3, Hex("10 FF FB"), 3, [](const _COS_DATA& n) { EXPECT_EQ(n.value, 0xFFFBu); }},
      {"NullInStructure", 3, Hex("02 02 00 16 07"), 5, [](const _COS_DATA& n) {
         ASSERT_EQ(n.items.size(), 2u);
         EXPECT_EQ(n.items[1].tag, COS_ENUM);
       }},
      {"DateTimeTag", 3, Hex("19 01 02"), -1, nullptr},
      {"Tag7", 3, Hex("07 00 00 00 00"), -1, nullptr},
      {"HugeCountFewBytes", 3, Hex("01 82 FF FF 00 00 00"), -1, [](const _COS_DATA& n) { EXPECT_TRUE(n.items.empty()); }},
      {"ResultCountOverData", 3, Hex("0C FF 00"), -1, nullptr},
      {"StringPastEnd", 3, Hex("09 05 41 42"), -1, nullptr},
      {"DwordPastEnd", 3, Hex("06 00 00 01"), -1, nullptr},
      {"CountPastEnd", 3, Hex("01 82 01"), -1, nullptr},
      {"TagOnly", 3, Hex("01"), -1, nullptr},
      {"Nested10000", 3, nested, -1, nullptr},
      {"Nested32", 3, deep32, static_cast<int>(deep32.size()), nullptr},
  };
}

TEST(CosData, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    _COS_DATA node;
    EXPECT_EQ(Decode(c.type, c.data, &node), c.consumed);
    if (c.check) c.check(node);
    // Called after failed decodes as well: a partly built tree must also end up without items.
    CosDataFree(&node);
    EXPECT_TRUE(node.items.empty());
  }
}

TEST(CosData, Reverse) {
  const unsigned char b[] = {0x12, 0x34, 0x56};
  // A first argument of 1 reads the high byte first, 0 the low byte first; a length of zero reads
  // nothing and gives 0.
  EXPECT_EQ(Reverse(1, b, 3), 0x123456);
  EXPECT_EQ(Reverse(0, b, 3), 0x563412);
  EXPECT_EQ(Reverse(1, b, 0), 0);
}

TEST(CosData, GetVal) {
  _COS_DATA v, su, en;
  ASSERT_EQ(Decode(3, Hex("12 04 D2"), &v), 3);  // long-unsigned 1234
  ASSERT_EQ(Decode(3, Hex("02 02 0F FE 16 1E"), &su), 6);  // scaler -2, unit 30
  EXPECT_DOUBLE_EQ(GetVal(&v, nullptr), 1234);
  // The scaler is a power of ten: 1234 * 10^-2 = 12.34. With the scaler set to 3 below, the same
  // value gives 1,234,000.
  EXPECT_NEAR(GetVal(&v, &su), 12.34, 1e-9);
  su.items[0].value = 3;
  EXPECT_DOUBLE_EQ(GetVal(&v, &su), 1234000);
  ASSERT_EQ(Decode(3, Hex("16 05"), &en), 2);
  EXPECT_EQ(GetVal(&en, nullptr), 0);
  // A scaler_unit that is no structure of two elements gives 0.
  su.items.pop_back();
  EXPECT_EQ(GetVal(&v, &su), 0);
  struct {
    const char* hex;
    double value;
  } numbers[] = {
      {"05 FF FF FF FE", -2}, {"06 FF FF FF FE", 4294967294.0}, {"0F FE", -2}, {"10 FF FE", -2},
      {"11 FE", 254},         {"12 FF FE", 65534},               {"14 FF FF FF FF FF FF FF FE", -2},
      {"15 00 00 00 01 00 00 00 00", 4294967296.0},              {"03 01", 0},
  };
  // The same bytes FF FF FF FE give -2 under tag 05 and 4294967294 under tag 06, so the sign must
  // come from the tag. A boolean, like the enum above, counts as no number and gives 0.
  for (const auto& n : numbers) {
    _COS_DATA x;
    Decode(3, Hex(n.hex), &x);
    EXPECT_DOUBLE_EQ(GetVal(&x, nullptr), n.value) << n.hex;
  }
}

class CosEncode : public ::testing::Test {
 protected:
  // Built from the length and not as a C string, because encoded data may hold zero bytes.
  std::string Sent() { return std::string(reinterpret_cast<const char*>(d.sendBuf), static_cast<size_t>(d.sendLen)); }
  PelvarDriver d;
};

// Sets value and bytes together, as the decoder does: value is the length of the string.
_COS_DATA Octets(const std::string& bytes) {
  _COS_DATA n;
  n.tag = COS_OCTETS;
  n.value = static_cast<uint32_t>(bytes.size());
  n.bytes = bytes;
  return n;
}

TEST_F(CosEncode, StructureOfTwoOctetStrings) {
  _COS_DATA s;
  s.tag = COS_STRUCTURE;
  s.items = {Octets(std::string(12, 'a')), Octets(std::string(12, 'b'))};
  s.value = 2;
  // Two bytes of structure header, then twice tag, length and 12 characters: 2 + 2 * 14 = 30.
  EXPECT_EQ(SendCOSEM(&d, &s), 30);
  EXPECT_EQ(Sent(), "\x02\x02\x09\x0C" + std::string(12, 'a') + "\x09\x0C" + std::string(12, 'b'));
}

TEST_F(CosEncode, NumbersHighFirstAndRoundTrip) {
  const Bytes wire = Hex("02 08 00 03 01 0F FB 10 12 34 12 FF FE 05 01 02 03 04 06 80 00 00 01 04 0A FF C0");
  _COS_DATA tree;
  ASSERT_EQ(Decode(3, wire, &tree), static_cast<int>(wire.size()));
  EXPECT_EQ(SendCOSEM(&d, &tree), static_cast<int>(wire.size()));
  EXPECT_EQ(Sent(), std::string(wire.begin(), wire.end()));
}

TEST_F(CosEncode, LongCountsUnsupportedTagsAndOverflow) {
  _COS_DATA a;
  a.tag = COS_ARRAY;
  // Only items is filled, so the count sent must come from its size. 200 does not fit the short
  // form, which ends at 127, and goes out as 81 C8; each default element takes one byte, hence 3 +
  // 200.
  a.items.resize(200);
  EXPECT_EQ(SendCOSEM(&d, &a), 3 + 200);
  EXPECT_EQ(Sent().substr(0, 3), "\x01\x81\xC8");
  // Decoded back, the long form gives the same count.
  _COS_DATA back;
  const std::string sent = Sent();
  EXPECT_EQ(Decode(3, Bytes(sent.begin(), sent.end()), &back), 203);
  EXPECT_EQ(back.items.size(), 200u);

  // SendCOSEM appends to the send buffer, so it is emptied before the next expectation.
  d.sendLen = 0;
  _COS_DATA f;
  f.tag = 23;
  // An unsupported tag is not a failure: its tag byte alone goes out and a message names it.
  EXPECT_EQ(SendCOSEM(&d, &f), 1);
  EXPECT_EQ(Sent(), "\x17");
  bool logged = false;
  for (auto& [type, text] : tst::Drain(d))
    logged |= type == MSG_INFO && text == "UNSUPPORTED DATA TYPE 23\n";
  EXPECT_TRUE(logged);

  // A tree larger than the send buffer leaves the buffer as it was.
  d.sendLen = 0;
  // A byte already waiting in the buffer shows that a refused tree takes back only its own bytes.
  d.Send('x');
  _COS_DATA big;
  big.tag = COS_STRUCTURE;
  // Each string takes 3 + 200 bytes, so the tree needs 2 + 8 * 203 = 1,626. Some elements may be
  // written before the space runs out, and those must be undone.
  big.items.assign(8, Octets(std::string(200, 'z')));
  EXPECT_EQ(SendCOSEM(&d, &big), -10);
  EXPECT_EQ(Sent(), "x");
  _COS_DATA longText = Octets(std::string(256, 'q'));
  EXPECT_EQ(SendCOSEM(&d, &longText), -10);
  EXPECT_EQ(Sent(), "x");
}

TEST(CosPrint, Lines) {
  PelvarDriver d;
  d.flags |= DRV_DEBUG;
  // The outer array holds a structure of 13 elements and a final null. 0C 01 01 04 is a result
  // list with one error choice, printed as an array holding EXCODE 4. In 04 0A FF 40 the ten bits
  // are read from the high end of each byte, so the last two print as 0;1.
  const Bytes wire = Hex(
      "01 02 02 0D 0A 02 61 62 09 02 01 AB 10 FF FB 04 0A FF 40 14 FF FF FF FF FF FF FF FE 16 03 03 01 11 0A "
      "12 01 00 05 FF FF FF FF 06 00 00 00 07 0C 01 01 04 00 00");
  _COS_DATA tree;
  ASSERT_EQ(Decode(3, wire, &tree), static_cast<int>(wire.size()));
  CDPrint(&d, 0, &tree);
  std::vector<std::string> lines;
  for (auto& [type, text] : tst::Drain(d))
    if (type == MSG_DEBUG) lines.push_back(text);
  const std::vector<std::string> want = {
      "ARRAY [2]\n",
      "   STRUCTURE [13]\n",
      "      STRING   'ab'\n",
      "      BYTES     01  AB \n",
      "      INT16    -5\n",
      "      BITSTR   1;1;1;1;1;1;1;1;0;1;\n",
      "      INTEGER64  -2\n",
      "      ENUM     03\n",
      "      BOOL     1\n",
      "      BYTE     0A\n",
      "      WORD     256\n",
      "      INTEGER  -1\n",
      "      DWORD    7\n",
      "      ARRAY [1]\n",
      "         EXCODE   4\n",
      "      NULL\n",
      "   NULL\n",
  };
  EXPECT_EQ(lines, want);

  // Deep levels keep 24 blanks; an unknown tag is named.
  _COS_DATA odd;
  odd.tag = 7;
  // At three blanks a level, level 11 would need 33; the indent stops at 24.
  CDPrint(&d, 11, &odd);
  const auto rest = tst::Drain(d);
  ASSERT_EQ(rest.size(), 1u);
  std::string unsupported(24, ' ');
  unsupported += "UNSUPPORTED DATA TYPE 7\n";
  EXPECT_EQ(rest[0].second, unsupported);
}

}  // namespace
