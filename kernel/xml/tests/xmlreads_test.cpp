// What each action reads of its input document: the attributes the
// destructive actions refuse, and docs/xml.md's table of them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestKit.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "xml/XmlKeys.h"
#include "xml/XmlReads.h"

namespace {

// The refusal of ACTION `action` for the request `body` (under the root
// "tesmoraxml"), "" when it passes.
std::string Refusal(int action, const std::string& body, const std::string& rootAttrs = "") {
  const std::string text = "<?xml version=\"1.0\"?><tesmoraxml" + rootAttrs + ">" + body + "</tesmoraxml>";
  zelxml doc(text.c_str(), zelxml::kAnyRoot);
  try {
    XmlRefuseUnreadAttrs(action, doc);
  } catch (const TsError& e) {
    return e.what();
  }
  return "";
}

// A refusal's text as the job gives it.
#define REFUSED(text) text ": the job is refused, nothing was done"

// A range anywhere but on `query` would be read by nobody: the deletion,
// refresh and clean-up refuse it by element and name; what they read, and
// elements they never walk, pass.
TEST(XmlReads, DestructiveActionsRefuseWhatTheyDoNotRead) {
  struct Case {
    int action;
    const char* body;
    const char* rootAttrs;
    const char* refusal;
  } cases[] = {
      {7, "<query from=\"HOUR0\" fallpar=\"1\"><select><device serialnumb=\"A\"><par memind=\"1\"/></device></select></query>",
       " serverto=\"local\"", ""},
      {7, "<query><select><device serialnumb=\"A\" from=\"HOUR0\"/></select></query>", "",
       REFUSED("ACTION=7 does not read the attribute 'from' of the request's 'device' (it reads serialnumb)")},
      {7, "<query><select><device serialnumb=\"A\"><par memind=\"1\" from=\"HOUR0\" to=\"CURRENT\"/></device></select></query>",
       "", REFUSED("ACTION=7 does not read the attributes 'from', 'to' of the request's 'par' (it reads memind)")},
      {7, "<query><select from=\"HOUR0\"><device serialnumb=\"A\"/></select></query>", "",
       REFUSED("ACTION=7 does not read the attribute 'from' of the request's 'select' (it reads none there)")},
      {7, "<query><select><device serialnumb=\"A\"/></select></query>", " from=\"HOUR0\"",
       REFUSED("ACTION=7 does not read the attribute 'from' of the request's root element 'tesmoraxml' (it reads "
                   "serverto)")},
      {7, "<query fro=\"HOUR0\"><select/></query>", "",
       REFUSED("ACTION=7 does not read the attribute 'fro' of the request's 'query' (it reads from, to, fallpar)")},
      // The second device is checked as the first.
      {6, "<query><select><device serialnumb=\"A\"/><device serialnumb=\"B\" to=\"CURRENT\"/></select></query>", "",
       REFUSED("ACTION=6 does not read the attribute 'to' of the request's 'device' (it reads serialnumb)")},
      {17, "<query fallpar=\"1\"><select><device serialnumb=\"A\"><par memind=\"1\" period=\"30\"/></device></select></query>",
       "", REFUSED("ACTION=17 does not read the attribute 'period' of the request's 'par' (it reads memind)")},
      // Elements the action never walks are passed over.
      {7, "<log><inf t=\"1\">x</inf></log><query><select><device serialnumb=\"A\"/><other x=\"1\"/></select></query>", "",
       ""},
      // A poll's request is a poll's: other actions that do not refuse run it.
      {5, "<query from=\"DAY1\"><select><device serialnumb=\"A\" from=\"HOUR0\"><par memind=\"1\" to=\"CURRENT\"/></device>"
          "</select></query>",
       "", ""},
      {0, "<query><select><device serialnumb=\"A\" from=\"HOUR0\"/></select></query>", "", ""},
      // A configuration document and a dump as ACTIONs 1 and 4 write them.
      {2, "<profile t=\"2026-01-01T00:00:00\"><log><inf t=\"1\">x</inf></log><TesmoraCNF src=\"localhost\" sql=\"SQLITE\" "
          "esc=\"1\"><table name=\"TB_Devices\"><col name=\"DevId\" n=\"1\" type=\"4\" sz=\"10\"/><row>1</row></table>"
          "</TesmoraCNF></profile>",
       " modified=\"20260101\"", ""},
      {2, "<profile><TesmoraCNF><table name=\"TB_Devices\" rows=\"1\"/></TesmoraCNF></profile>", "",
       REFUSED("ACTION=2 does not read the attribute 'rows' of the request's 'table' (it reads name)")},
      {13, "<log/><profile src=\"localhost\" sql=\"SQLITE\"><dbdump dsn=\"TesmoraCNF\" usehex=\"0\" esc=\"1\">"
           "<table name=\"TB_Devices\" ftable=\"d.files/TB_Devices\" status=\"OK\" rows=\"1\"><log/>"
           "<col name=\"DevId\" n=\"1\" type=\"4\" sz=\"10\"/></table></dbdump></profile>",
       " modified=\"20260101\"", ""},
      {13, "<profile><dbdump dsn=\"Tesmora\"><table name=\"Trend\"><r at=\"1\">1</r></table></dbdump></profile>", "",
       REFUSED("ACTION=13 does not read the attribute 'at' of the request's 'r' (it reads none there)")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Refusal(c.action, c.body, c.rootAttrs), std::string(c.refusal)) << c.action << " " << c.body;
}

// A key overrides the request attribute of its name: every attribute of an
// action's `query` is a key the action reads.
TEST(XmlReads, EveryQueryAttributeIsAKeyOfTheAction) {
  for (int action = 0; action < 18; ++action) {
    for (const XmlReadElement& e : XmlActionRequest(action)) {
      if (std::string(e.path) != "query") continue;
      for (const char* a : e.attrs) EXPECT_TRUE(XmlActionReads(action, a)) << action << " " << a;
    }
  }
}

// One row of docs/xml.md: "| 6, 7 | `query` | `from`, `to`, `fallpar` |".
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] != '|') {
      cell += line[i];
      continue;
    }
    while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
    while (!cell.empty() && cell.back() == ' ') cell.pop_back();
    cells.push_back(cell);
    cell.clear();
  }
  return cells;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) {
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    if (item.size() >= 2 && item.front() == '`' && item.back() == '`') item = item.substr(1, item.size() - 2);
    out.push_back(item);
  }
  return out;
}

// The manual (docs/xml.md) states for each action what the actions' table states.
TEST(XmlReads, TheReadmeTableIsTheActionsTable) {
  const std::string source = TESMORA_SOURCE_DIR;
  const std::string readme = tk::ReadFile(source + "/docs/xml.md");
  const std::string head = "| actions | element | attributes it reads |\n|---|---|---|\n";
  size_t at = readme.find(head);
  ASSERT_NE(at, std::string::npos);
  at += head.size();
  // action -> element path -> attributes ("*" checked by the action itself)
  std::map<int, std::map<std::string, std::string>> stated;
  std::set<int> noInput;
  for (size_t end; at < readme.size() && readme[at] == '|'; at = end + 1) {
    end = readme.find('\n', at);
    const std::vector<std::string> cells = Cells(readme.substr(at, end - at));
    ASSERT_EQ(cells.size(), 3u) << readme.substr(at, end - at);
    std::string attrs = cells[2];
    if (attrs == "none") attrs = "";
    else if (attrs.rfind("checked by", 0) == 0) attrs = "*";
    else {
      std::string joined;
      for (const std::string& a : Split(attrs)) joined += (joined.empty() ? "" : ",") + a;
      attrs = joined;
    }
    for (const std::string& action : Split(cells[0])) {
      const int n = std::stoi(action);
      if (cells[1].rfind("none", 0) == 0) {
        noInput.insert(n);
        continue;
      }
      for (std::string path : Split(cells[1])) {
        if (path == "(root)") path = "";
        EXPECT_TRUE(stated[n].emplace(path, attrs).second) << "twice: " << n << " " << path;
      }
    }
  }
  for (int action = 0; action < 18; ++action) {
    if (action == 8) continue;
    const std::vector<XmlReadElement>& table = XmlActionRequest(action);
    if (table.empty()) {
      EXPECT_TRUE(noInput.count(action)) << action;
      continue;
    }
    std::map<std::string, std::string> built;
    for (const XmlReadElement& e : table) {
      std::string attrs;
      for (const char* a : e.attrs) attrs += (attrs.empty() ? "" : ",") + std::string(a);
      built[e.path] = e.anyAttr ? "*" : attrs;
    }
    EXPECT_EQ(stated[action], built) << "ACTION " << action;
  }
}

}  // namespace
