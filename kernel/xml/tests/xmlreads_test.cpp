// What each action reads of its input document: the grammar a request is
// checked against, what it refuses, and docs/xml.md's table of it.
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
    XmlCheckRequest(action, doc);
  } catch (const TsError& e) {
    return e.what();
  }
  return "";
}

// A refusal's text as the job gives it.
#define REFUSED(text) text ": the job is refused, nothing was done"

// A range anywhere but on the one `query` would be read by nobody: the
// deletion, refresh and clean-up refuse it by element and name, on a second
// `query` or an element of another name too; what an action reads once
// stands once for every action; what each action reads passes.
TEST(XmlReads, RequestsAreCheckedWholeAgainstTheirGrammar) {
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
      // An element the action does not read is refused where it stands.
      {7, "<log><inf t=\"1\">x</inf></log><query><select><device serialnumb=\"A\"/></select></query>", "",
       REFUSED("ACTION=7 does not read the element 'log' of the request's root element 'tesmoraxml' (it reads query "
               "there)")},
      {7, "<query><select><device serialnumb=\"A\"/><other x=\"1\"/></select></query>", "",
       REFUSED("ACTION=7 does not read the element 'other' of the request's 'select' (it reads device there)")},
      {7, "<query><range from=\"DAY1\" to=\"CURRENT\"/><select><device serialnumb=\"A\"/></select></query>", "",
       REFUSED("ACTION=7 does not read the element 'range' of the request's 'query' (it reads select there)")},
      {17, "<query><select><device serialnumb=\"A\"><par memind=\"1\"><p/></par></device></select></query>", "",
       REFUSED("ACTION=17 does not read the element 'p' of the request's 'par' (it reads none there)")},
      {6, "<Query from=\"DAY1\"/><query><select/></query>", "",
       REFUSED("ACTION=6 does not read the element 'Query' of the request's root element 'tesmoraxml' (it reads "
               "query there)")},
      // An attribute stands once: a namespace prefix makes no second one
      // (every reader takes the first of the name), for every action and
      // also where the action checks the attributes itself.
      {7, "<query x:fallpar=\"1\" fallpar=\"0\"><select><device serialnumb=\"A\"><par memind=\"1\"/></device></select>"
          "</query>",
       " xmlns:x=\"urn:x\"", REFUSED("ACTION=7 reads the attribute 'fallpar' of the request's 'query' once; it stands 2 times")},
      {0, "<query from=\"DAY0\" y:from=\"MONTH0\" x:from=\"DAY1\"><select/></query>", " xmlns:x=\"urn:x\" xmlns:y=\"urn:y\"",
       REFUSED("ACTION=0 reads the attribute 'from' of the request's 'query' once; it stands 3 times")},
      {3, "<data><select><device serialnumb=\"A\" x:serialnumb=\"B\"/></select></data>", " xmlns:x=\"urn:x\"",
       REFUSED("ACTION=3 reads the attribute 'serialnumb' of the request's 'device' once; it stands 2 times")},
      {7, "<query><select><device serialnumb=\"A\"/></select></query>", " serverto=\"a\" x:serverto=\"b\" xmlns:x=\"urn:x\"",
       REFUSED("ACTION=7 reads the attribute 'serverto' of the request's root element 'tesmoraxml' once; it stands 2 "
               "times")},
      // What the action reads once stands once, for every action.
      {7, "<query><select><device serialnumb=\"A\"/></select></query><query from=\"DAY1\" to=\"CURRENT\"/>", "",
       REFUSED("ACTION=7 reads one 'query'; the request holds 2")},
      {7, "<query><select><device serialnumb=\"A\"/></select><select><device serialnumb=\"B\"/></select></query>", "",
       REFUSED("ACTION=7 reads one 'select' in each 'query'; the request's 'query' holds 2")},
      {6, "<query/><query from=\"DAY1\"/><query/>", "", REFUSED("ACTION=6 reads one 'query'; the request holds 3")},
      {17, "<query/><query/>", "", REFUSED("ACTION=17 reads one 'query'; the request holds 2")},
      {0, "<query><select/><select/></query>", "",
       REFUSED("ACTION=0 reads one 'select' in each 'query'; the request's 'query' holds 2")},
      {5, "<query/><query/>", "", REFUSED("ACTION=5 reads one 'query'; the request holds 2")},
      {10, "<query/><query/>", "", REFUSED("ACTION=10 reads one 'query'; the request holds 2")},
      {3, "<data><select/></data><data><select/></data>", "", REFUSED("ACTION=3 reads one 'data'; the request holds 2")},
      {3, "<data><select><device serialnumb=\"A\"/></select><select><signal/></select></data>", "",
       REFUSED("ACTION=3 reads one 'select' in each 'data'; the request's 'data' holds 2")},
      {2, "<profile><TesmoraCNF><table name=\"TB_Devices\"/></TesmoraCNF><TesmoraCNF/></profile>", "",
       REFUSED("ACTION=2 reads one 'TesmoraCNF' in each 'profile'; the request's 'profile' holds 2")},
      {2, "<profile><TesmoraCNF/></profile><profile><TesmoraCNF/></profile>", "",
       REFUSED("ACTION=2 reads one 'profile'; the request holds 2")},
      {13, "<profile><dbdump dsn=\"Tesmora\"/><dbdump dsn=\"TesmoraCNF\"/></profile>", "",
       REFUSED("ACTION=13 reads one 'dbdump' in each 'profile'; the request's 'profile' holds 2")},
      {13, "<profile/><profile/>", "", REFUSED("ACTION=13 reads one 'profile'; the request holds 2")},
      // A load given a document of another form: refused by the form's name.
      {13, "<profile t=\"2020-09-13T12:26:40\"><TesmoraCNF><table name=\"TB_Devices\"/></TesmoraCNF></profile>", "",
       REFUSED("ACTION=13 loads a database dump; INPUT is a configuration save (ACTION 2 loads it)")},
      {2, "<profile src=\"localhost\"><dbdump dsn=\"TesmoraCNF\"><table name=\"TB_Devices\"/></dbdump></profile>", "",
       REFUSED("ACTION=2 loads a configuration save; INPUT is a database dump (ACTION 13 loads it)")},
      {2, "<data><select><device serialnumb=\"A\"/></select></data>", "",
       REFUSED("ACTION=2 loads a configuration save; INPUT is an answer of stored values (ACTION 3 imports it)")},
      {13, "<profile><makets/></profile>", "",
       REFUSED("ACTION=13 loads a database dump; INPUT is report settings (of ACTIONs 9, 12, 15)")},
      {9, "<profile><makets/><MAKETS/></profile>", "",
       REFUSED("ACTION=9 reads one 'makets' in each 'profile'; the request's 'profile' holds 2")},
      {12, "<profile><uppds/></profile><Profile/>", "", REFUSED("ACTION=12 reads one 'profile'; the request holds 2")},
      {15, "<profile><makrus/><makrus/></profile>", "",
       REFUSED("ACTION=15 reads one 'makrus' in each 'profile'; the request's 'profile' holds 2")},
      // Each device, parameter, table and row is read; a section's own
      // contents are the report's; other actions pass over what they do not
      // read.
      {7, "<query><select><device serialnumb=\"A\"><par memind=\"1\"/><par memind=\"2\"/></device>"
          "<device serialnumb=\"B\"/></select></query>",
       "", ""},
      {9, "<profile><makets><maket code=\"1\"/><maket code=\"2\"><x/></maket></makets><makrus/><uppds/></profile>", "",
       ""},
      // The one settings document: each report passes over the others'
      // sections (of any case, as it finds its own).
      {12, "<Profile><MAKETS><maket code=\"1\"/></MAKETS><makrus><maket code=\"80020\"/></makrus><Uppds/></Profile>", "",
       ""},
      {15, "<profile><makets/><makets/><uppds/><makrus/></profile>", "", ""},
      // An export answer, a poll's answer with its signals and the logs of
      // every level, read back by the import.
      {3, "<log><msg>x</msg></log><data from=\"20260101\"><log><inf>x</inf></log><select><device serialnumb=\"A\">"
          "<log><err>x</err></log><par memind=\"1\"><p t=\"1\" v=\"2\"/><v>x</v></par></device><device serialnumb=\"B\"/>"
          "<signal/><signal/></select></data>",
       "", ""},
      // Every action refuses an element its grammar does not name, where it
      // stands.
      {0, "<query><range from=\"DAY1\"/><select><device serialnumb=\"A\"/></select></query>", "",
       REFUSED("ACTION=0 does not read the element 'range' of the request's 'query' (it reads select there)")},
      {0, "<query><select><device serialnumb=\"A\"><x/></device></select></query>", "",
       REFUSED("ACTION=0 does not read the element 'x' of the request's 'device' (it reads par there)")},
      {10, "<query><select/></query><log/>", "",
       REFUSED("ACTION=10 does not read the element 'log' of the request's root element 'tesmoraxml' (it reads query "
               "there)")},
      {5, "<query><select><device serialnumb=\"A\"><par memind=\"1\"><write/></par></device></select></query>", "",
       REFUSED("ACTION=5 does not read the element 'write' of the request's 'par' (it reads none there)")},
      {3, "<data><select><device serialnumb=\"A\"><par memind=\"1\"><q t=\"1\" v=\"2\"/></par></device></select></data>",
       "", REFUSED("ACTION=3 does not read the element 'q' of the request's 'par' (it reads v, p there)")},
      {3, "<data><select><dev serialnumb=\"A\"/></select></data>", "",
       REFUSED("ACTION=3 does not read the element 'dev' of the request's 'select' (it reads device, signal there)")},
      {3, "<query/><data><select/></data>", "",
       REFUSED("ACTION=3 does not read the element 'query' of the request's root element 'tesmoraxml' (it reads data "
               "there)")},
      {9, "<profile><makets/></profile><makets/>", "",
       REFUSED("ACTION=9 does not read the element 'makets' of the request's root element 'tesmoraxml' (it reads "
               "profile there)")},
      {15, "<profile><makrus/><maket code=\"80020\"/></profile>", "",
       REFUSED("ACTION=15 does not read the element 'maket' of the request's 'profile' (it reads makrus there)")},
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
      {2, "<profile><TesmoraCNF><table name=\"TB_Devices\"><row>1</row><cell/></table></TesmoraCNF></profile>", "",
       REFUSED("ACTION=2 does not read the element 'cell' of the request's 'table' (it reads col, row there)")},
      // The import and the poll refuse an attribute they do not read; the
      // import takes every attribute the answers it reads back carry.
      {3, "<data from=\"1\" to=\"2\" flast=\"1\"><select><device serialnumb=\"A\" name=\"n\" group=\"g\" "
          "type=\"t\"><par memind=\"1\" t=\"1\" h=\"1\" period=\"1\" name=\"n\" group=\"g\" unit=\"u\" "
          "objid=\"1\" calc=\"1\" formula=\"f\"><p t=\"1\" v=\"2\" a=\"O\"/><v>1</v></par></device><signal/>"
          "</select></data>",
       " modified=\"1\" sesid=\"1\"", ""},
      {3, "<data><select><device serialnumb=\"A\"><par memind=\"1\" T=\"1\"/></device></select></data>", "",
       REFUSED("ACTION=3 does not read the attribute 'T' of the request's 'par' (it reads memind, t, h, period, name, "
               "group, unit, objid, calc, formula)")},
      {3, "<data><select/></data>", " from=\"1\"",
       REFUSED("ACTION=3 does not read the attribute 'from' of the request's root element 'tesmoraxml' (it reads "
               "serverto, modified, sesid)")},
      {5, "<query seslimit=\"5\"><select/></query>", "",
       REFUSED("ACTION=5 does not read the attribute 'seslimit' of the request's 'query' (it reads from, to, fsmart, "
               "fallpar, fdebug, flog, save, force_conn, try, hold, seslim, opt)")},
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

// The manual (docs/xml.md) states for each action the grammar it is
// checked against: every element, how often it stands, its attributes.
TEST(XmlReads, TheReadmeTableIsTheActionsGrammar) {
  const std::string source = TESMORA_SOURCE_DIR;
  const std::string readme = tk::ReadFile(source + "/docs/xml.md");
  const std::string head = "| actions | element | stands | attributes it reads |\n|---|---|---|---|\n";
  size_t at = readme.find(head);
  ASSERT_NE(at, std::string::npos);
  at += head.size();
  // action -> element path -> "stands: attributes" ("*" checked by the action
  // itself, "**" with all the element holds)
  std::map<int, std::map<std::string, std::string>> stated;
  std::set<int> noInput;
  for (size_t end; at < readme.size() && readme[at] == '|'; at = end + 1) {
    end = readme.find('\n', at);
    const std::vector<std::string> cells = Cells(readme.substr(at, end - at));
    ASSERT_EQ(cells.size(), 4u) << readme.substr(at, end - at);
    std::string attrs = cells[3];
    if (attrs == "none") attrs = "";
    else if (attrs.rfind("checked by", 0) == 0) attrs = attrs.find("as all it holds") != std::string::npos ? "**" : "*";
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
        EXPECT_TRUE(stated[n].emplace(path, cells[2] + ": " + attrs).second) << "twice: " << n << " " << path;
      }
    }
  }
  for (int action = 0; action < 18; ++action) {
    if (action == 8) continue;
    const std::vector<XmlReadElement>& grammar = XmlActionRequest(action);
    if (grammar.empty()) {
      EXPECT_TRUE(noInput.count(action)) << action;
      continue;
    }
    std::map<std::string, std::string> built;
    for (const XmlReadElement& e : grammar) {
      std::string attrs;
      for (const char* a : e.attrs) attrs += (attrs.empty() ? "" : ",") + std::string(a);
      if (e.anyAttr) attrs = e.ownContent ? "**" : "*";
      std::string stands = e.stands == XmlStands::kOnce ? "one" : e.stands == XmlStands::kEach ? "each" : "passed over";
      if (e.ignoreCase) stands += ", any case";
      built[e.path] = stands + ": " + attrs;
    }
    EXPECT_EQ(stated[action], built) << "ACTION " << action;
  }
}

}  // namespace
