/*
 * Checks the status message functions: the conversion between flag letters and attribute bits, the
 * text of the VMSG lines, and where sent lines go. Without a poster, lines collect in a local ring
 * that tests empty through DrainLocal; with one set, they go to it instead. The ring outlives a
 * single test, so tests drain it before they send.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/SMsg.h"

namespace {
// Takes lines out oldest first until none is left, so a second call returns nothing.
std::vector<std::string> DrainLocal() {
  std::vector<std::string> out;
  std::string s;
  while (SMsgTakeLocal(s)) out.push_back(s);
  return out;
}
}  // namespace

TEST(SMsg, FlagLettersRoundTrip) {
  struct Case {
    const char* text;
    uint32_t attr;
  } cases[] = {
      {"?", 0},         {"O", 1},       {"C", 2},       {"H", 3},          {"OG", 5},
      {"CP", 10},       {"HGPF-", 0x41F}, {"?F", 0x400}, {"O-", 0x11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Flags2Attr(c.text), c.attr) << c.text;
    char out[6];
    Attr2Flags(c.attr, out);
    EXPECT_STREQ(out, c.text);
  }
  // Every combination of the known bits survives the round trip.
  for (uint32_t a = 0; a < 0x800; ++a) {
    // Keeps bits 0 to 4 and 10, the ones that have letters. With all of them set the text is
    // "HGPF-", whose five letters and terminator fill out exactly.
    uint32_t attr = a & 0x41F;
    char out[6];
    Attr2Flags(attr, out);
    EXPECT_EQ(Flags2Attr(out), attr);
  }
}

TEST(SMsg, FlagLettersReadLeftToRight) {
  EXPECT_EQ(Flags2Attr(nullptr), 3u);
  EXPECT_EQ(Flags2Attr(""), 0u);
  EXPECT_EQ(Flags2Attr("CO"), 3u);      // O keeps bit 1
  EXPECT_EQ(Flags2Attr("GPO"), 1u);     // O drops G and P
  EXPECT_EQ(Flags2Attr("GP?"), 0u);     // ? keeps bits 0-1 only
  EXPECT_EQ(Flags2Attr("xGz"), 4u);     // others ignored
  EXPECT_EQ(Flags2Attr("FH"), 3u);      // H sets the value
}

TEST(SMsg, ViewMessagePostsStatusLine) {
  DrainLocal();
  int tid = static_cast<int>(gettid());
  ViewMessage("Check table \"A\"..");
  ViewMessage(nullptr);
  CloseMessage();
  ViewMessage2("Check table %s..", "TB_Objects");
  auto lines = DrainLocal();
  ASSERT_EQ(lines.size(), 4u);
  std::string q(1, static_cast<char>(0x94));
  EXPECT_EQ(lines[0], "VMSG=\"Check table " + q + "A" + q + "..\" TID=" + std::to_string(tid));
  EXPECT_EQ(lines[1], "VMSG=NULL TID=" + std::to_string(tid));
  EXPECT_EQ(lines[2], lines[1]);
  EXPECT_EQ(lines[3], "VMSG=\"Check table TB_Objects..\" TID=" + std::to_string(tid));
}

TEST(SMsg, LongStatusTextIsCutBeforeTheThreadId) {
  DrainLocal();
  ViewMessage(std::string(5000, 'x').c_str());
  auto lines = DrainLocal();
  ASSERT_EQ(lines.size(), 1u);
  // The text is shortened, not the finished line, so the closing quote and the thread id survive.
  EXPECT_EQ(lines[0].size(), 4195u);
  EXPECT_NE(lines[0].find("\" TID="), std::string::npos);
}

TEST(SMsg, LocalRingDropsOldestAndPosterTakesOver) {
  DrainLocal();
  for (int i = 0; i < 1030; ++i) Send2SMsg(std::to_string(i).c_str());
  auto lines = DrainLocal();
  ASSERT_EQ(lines.size(), 1024u);
  // 1,030 lines into 1,024 places push out the six oldest, 0 to 5.
  EXPECT_EQ(lines.front(), "6");
  EXPECT_EQ(lines.back(), "1029");

  // Static, so that the lambda can reach it without a capture and still convert to a plain
  // function pointer.
  static std::vector<std::string> posted;
  posted.clear();
  SetSMsgPoster([](const char* t) {
    posted.push_back(t);
    return 1;
  });
  EXPECT_EQ(Send2SMsg("SMSG=\"x\""), 1);
  // Removing the poster sends later lines to the ring again, which the other tests rely on.
  SetSMsgPoster(nullptr);
  EXPECT_EQ(posted, std::vector<std::string>{"SMSG=\"x\""});
  EXPECT_TRUE(DrainLocal().empty());
}
