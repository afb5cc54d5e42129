// Requests through `tesmora xml` checked whole against their action's
// grammar: a second `query`, `select`, `profile`, `TesmoraCNF`, `dbdump`,
// `data` or text report template of one code, and an element the action
// does not read, refuse the job by name before anything is done; no stored
// value changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "CliInstallation.h"
#include "TestKit.h"
#include "tests/CliRun.h"

namespace {

class XmlGrammar : public CliInstallation {};


// The values of the month an export of `request` finds, one line each.
std::string Values(const std::string& folder, const std::string& request) {
  const XmlRun r = TesmoraXml(folder, "ACTION=0 INPUT=" + request + " OUTPUT=values.xml");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string doc = tk::ReadFile(folder + "/values.xml");
  std::string values;
  for (size_t at = doc.find("<v>"); at != std::string::npos; at = doc.find("<v>", at + 1))
    values += doc.substr(at, doc.find("</v>", at) - at) + "\n";
  unlink((folder + "/values.xml").c_str());
  return values;
}

#define REFUSED(text) text ": the job is refused, nothing was done\n"

// The shapes that widened a deletion, refreshed nothing or were passed over
// with success: each is refused, the same for every action that reads it,
// and every value stays stored.
TEST_F(XmlGrammar, ASecondOrUnreadElementRefusesTheJobAndChangesNothing) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  for (int round = 0; round < 2; ++round) ASSERT_EQ(Tesmora("poll 1").code, 0);
  const std::string head = "<?xml version=\"1.0\"?><tesmoraxml>", tail = "</tesmoraxml>";
  const std::string elv = "<select><device serialnumb=\"SIM_ELV0001\"/></select>";
  const std::string none = "<select><device serialnumb=\"SIM_NONE\"/></select>";
  ASSERT_TRUE(tk::WriteFile(tmp_.file("all.xml"), head + "<query fallpar=\"1\">" + elv + "</query>" + tail));
  const std::string before = Values(tmp_.path(), "all.xml");
  ASSERT_GT(std::count(before.begin(), before.end(), '\n'), 2) << before;
  const std::string secondQuery = "<query fallpar=\"1\" from=\"HOUR0\">" + elv +
                                  "</query><query from=\"DAY1\" to=\"CURRENT\"/>";
  const std::string range = "<query fallpar=\"1\"><range from=\"DAY1\" to=\"CURRENT\"/>" + elv + "</query>";
  const std::string cnf = "<TesmoraCNF><table name=\"TB_Devices\"><row>1</row></table></TesmoraCNF>";
  const std::string dump = "<dbdump dsn=\"Tesmora\"><table name=\"Trend\"/></dbdump>";
  const std::string data = "<data><select><device serialnumb=\"SIM_ELV0001\"><par memind=\"1\">"
                           "<p t=\"2026-01-01T00:00:00\" v=\"1\"/></par></device></select></data>";
  struct Case {
    int action;
    std::string body, err;
  } cases[] = {
      {7, secondQuery, REFUSED("ACTION=7 reads one 'query'; the request holds 2")},
      {6, secondQuery, REFUSED("ACTION=6 reads one 'query'; the request holds 2")},
      {17, secondQuery, REFUSED("ACTION=17 reads one 'query'; the request holds 2")},
      {7, range, REFUSED("ACTION=7 does not read the element 'range' of the request's 'query' (it reads select there)")},
      {6, range, REFUSED("ACTION=6 does not read the element 'range' of the request's 'query' (it reads select there)")},
      {17, range,
       REFUSED("ACTION=17 does not read the element 'range' of the request's 'query' (it reads select there)")},
      {7, "<query fallpar=\"1\">" + none + elv + "</query>",
       REFUSED("ACTION=7 reads one 'select' in each 'query'; the request's 'query' holds 2")},
      {17, "<query fallpar=\"1\">" + none + elv + "</query>",
       REFUSED("ACTION=17 reads one 'select' in each 'query'; the request's 'query' holds 2")},
      {0, "<query>" + none + elv + "</query>",
       REFUSED("ACTION=0 reads one 'select' in each 'query'; the request's 'query' holds 2")},
      {2, "<profile>" + cnf + cnf + "</profile>",
       REFUSED("ACTION=2 reads one 'TesmoraCNF' in each 'profile'; the request's 'profile' holds 2")},
      {2, "<profile>" + cnf + "</profile><profile>" + cnf + "</profile>",
       REFUSED("ACTION=2 reads one 'profile'; the request holds 2")},
      {13, "<profile>" + dump + dump + "</profile>",
       REFUSED("ACTION=13 reads one 'dbdump' in each 'profile'; the request's 'profile' holds 2")},
      {3, data + data, REFUSED("ACTION=3 reads one 'data'; the request holds 2")},
      {3, "<data>" + none + elv + "</data>",
       REFUSED("ACTION=3 reads one 'select' in each 'data'; the request's 'data' holds 2")},
      // An element an action does not read, for an action that does not
      // change data too; a second template of a text report's code.
      {0, range, REFUSED("ACTION=0 does not read the element 'range' of the request's 'query' (it reads select there)")},
      {3, "<data><select><device serialnumb=\"SIM_ELV0001\"><par memind=\"1\"><p t=\"2026-01-01T00:00:00\" v=\"1\"/>"
          "<value t=\"2026-01-01T01:00:00\">2</value></par></device></select></data>",
       REFUSED("ACTION=3 does not read the element 'value' of the request's 'par' (it reads v, p there)")},
      {9, "<profile><makets><maket code=\"30817\"/><maket code=\"30817\"/></makets></profile>",
       REFUSED("ACTION=9 reads one 'maket' of code 30817; the section 'makets' holds 2")},
  };
  ASSERT_TRUE(tk::WriteFile(tmp_.file("answer.xml"), "kept"));
  for (const Case& c : cases) {
    ASSERT_TRUE(tk::WriteFile(tmp_.file("request.xml"), head + c.body + tail));
    const XmlRun r =
        TesmoraXml(tmp_.path(), "ACTION=" + std::to_string(c.action) + " INPUT=request.xml OUTPUT=answer.xml");
    EXPECT_EQ(r.code, 1) << c.action << " " << c.body << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, c.err) << c.action << " " << c.body;
    EXPECT_EQ(tk::ReadFile(tmp_.file("answer.xml")), "kept") << c.action << " " << c.body;
  }
  // What the server was asked is carried out once it has stopped; each line
  // keeps its values (a restart may add one).
  StopServer();
  StartServer();
  std::istringstream was(before), is(Values(tmp_.path(), "all.xml"));
  for (std::string old, now; std::getline(was, old);) {
    ASSERT_TRUE(std::getline(is, now)) << "lost: " << old;
    EXPECT_EQ(now.compare(0, old.size(), old), 0) << now << " lost " << old;
  }
}

}  // namespace
