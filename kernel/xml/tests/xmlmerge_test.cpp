// ACTION 14: answers merged by key, value lines turned into p elements.
#include <cstdio>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "tests/TesmoraXmlFixture.h"

namespace {

class Merge : public XmlJobTest {
 protected:
  // The output as CP1251 text, to compare with the kernel's literals.
  std::string Answer() const { return Utf8ToCp1251(Read(Path("all.xml"))); }
  static size_t Count(const std::string& text, const std::string& part) { return SessionTest::Count(text, part); }
  static constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
};

TEST_F(Merge, LaterFilesWinOneElementPerKey) {
  Write(Path("a1.xml"), std::string(kHead) + R"(<tesmoraxml modified="1"><data from="1"><log><msg>first</msg></log><select>
<device serialnumb="S1" name="A"><par memind="1" period="1800"><v>20150702T10:1,2</v></par></device>
<signal>KEY=1 A=1</signal>
</select></data></tesmoraxml>)");
  Write(Path("a2.xml"), std::string(kHead) + R"(<tesmoraxml modified="2"><data from="1"><log><msg>second</msg></log><select>
<device serialnumb="S1" name="B"><log><err>a device's log</err></log><par memind="1"><p t="20150702T1030" v="9" a="H"/><v>20150702T11:3</v></par>
<par memind="2"><v>20150702T:1.5,600:-2</v><p t="20150703" v="5"/></par></device>
<device serialnumb="S2"/><device serialnumb="S3"/>
<signal>KEY=1 A=1</signal><signal>KEY=2 A=2</signal>
</select></data></tesmoraxml>)");
  Write(Path("b.txt"), "not matched");
  EXPECT_EQ(Job(14, Path("a*.xml").c_str(), Path("all.xml").c_str(), "FDELETE=1"), 1) << Last();
  const std::string a = Answer();
  EXPECT_EQ(system(("xmllint --noout " + Path("all.xml")).c_str()), 0);
  for (const char* part : {
           "<data from=\"1\">",
           "<device serialnumb=\"S1\" name=\"B\">",
           "<par memind=\"1\" period=\"1800\">",
           "<p t=\"20150702T10\" v=\"1\"/>",
           "<p t=\"20150702T1030\" v=\"9\" a=\"H\"/>",
           "<p t=\"20150702T11\" v=\"3\"/>",
           "<p t=\"20150702\" v=\"1.5\"/>",
           "<p t=\"20150702T0010\" v=\"-2\"/>",
           "<p t=\"20150703\" v=\"5\"/>",
           "<device serialnumb=\"S2\"/>",
           "<device serialnumb=\"S3\"/>",
           "<signal>KEY=1 A=1</signal>",
           "<signal>KEY=2 A=2</signal>",
       })
    EXPECT_NE(a.find(part), std::string::npos) << part << "\n" << a;
  EXPECT_EQ(a.find("modified"), std::string::npos);  // children are merged, not the root
  EXPECT_EQ(Count(a, "<device serialnumb=\"S1\""), 1u);
  EXPECT_EQ(Count(a, "<signal>"), 2u) << a;  // one element a line
  EXPECT_EQ(Count(a, "<p "), 6u) << a;
  EXPECT_EQ(a.find("first"), std::string::npos);  // logs are not merged
  EXPECT_EQ(a.find("a device's log"), std::string::npos);
  EXPECT_EQ(Count(a, "<log>"), 1u);
  EXPECT_NE(a.find("обработка " + Path("a1.xml") + "..."), std::string::npos);
  EXPECT_LT(a.find("a1.xml..."), a.find("a2.xml..."));
  // Each merged file was deleted, the other file left.
  EXPECT_FALSE(Exists(Path("a1.xml")));
  EXPECT_FALSE(Exists(Path("a2.xml")));
  EXPECT_TRUE(Exists(Path("b.txt")));
  EXPECT_EQ(texts, (std::vector<std::string>{"Try to delete " + Path("a1.xml") + " ...", "ok",
                                            "Try to delete " + Path("a2.xml") + " ...", "ok"}));
}

// A file the merge cannot take whole (a part without its key, a value line
// or time that does not read, a document that is no answer) refuses the
// whole merge, naming the file and why: nothing is saved, nothing deleted,
// whatever stood before it in the same file or in earlier files.
TEST_F(Merge, WhatCannotBeTakenWholeRefusesTheMergeAndDeletesNothing) {
  const std::string good = std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S0">
<par memind="1" period="1800"><v>20150702T10:1,2</v></par></device></select></data></tesmoraxml>)";
  const std::string before = std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S9">
<par memind="9"><p t="20150702" v="1"/></par></device></select></data></tesmoraxml>)";
  auto answer = [&](const std::string& select) {
    return std::string(kHead) + "<tesmoraxml><data><select>" + select + "</select></data></tesmoraxml>";
  };
  const struct {
    std::string input;
    std::string said;
  } cases[] = {
      {answer("<device serialnumb=\"S1\"><par memind=\"1\" period=\"1800\"><v>20261210T00:1,2,x,4</v><v>20261211T00:5</v>"
              "</par></device>"),
       "par memind='1' of device serialnumb='S1': par.v: content error - ':' absent"},
      {answer("<device><par memind=\"1\"><p t=\"20150702\" v=\"1\"/></par></device><device serialnumb=\"S2\"/>"),
       "в тэге 'device' отсутствует ключевое свойство 'serialnumb'"},
      {answer("<device serialnumb=\"S1\"><par><p t=\"20150702\" v=\"1\"/></par></device>"),
       "в тэге 'par' отсутствует ключевое свойство 'memind' in device serialnumb='S1'"},
      {answer("<device serialnumb=\"S1\"><par memind=\"1\"><p v=\"1\"/></par></device>"),
       "в тэге 'p' отсутствует ключевое свойство 't'"},
      {answer("<device serialnumb=\"S1\"><par memind=\"1\"><p t=\"20151345\" v=\"1\"/></par></device>"),
       "'20151345' is no time"},
      {answer("<device serialnumb=\"S1\"><par memind=\"1\"><v>600:1</v></par></device>"),
       "par.v: content error - absolute time absent"},
      {std::string(kHead) + "<tesmoraxml><profile t=\"1\"><TesmoraCNF><table name=\"TB_Devices\"><row>1</row><row>2</row>"
                            "</table></TesmoraCNF></profile></tesmoraxml>",
       "is no answer: the merge does not read the element 'profile' of the answer's root element 'tesmoraxml' (it "
       "reads data there)"},
      {std::string(kHead) + "<tesmoraxml><query><select><device serialnumb=\"S1\"/></select></query></tesmoraxml>",
       "does not read the element 'query'"},
      {std::string(kHead) + "<tesmoraxml><data><select/></data><data><select/></data></tesmoraxml>",
       "reads one 'data'; the answer holds 2"},
      {answer("<device serialnumb=\"S1\"><line>1</line><line>2</line></device>"), "does not read the element 'line'"},
  };
  for (const auto& c : cases) {
    Write(Path("all.xml"), before);
    Write(Path("m1.xml"), good);
    Write(Path("m2.xml"), c.input);
    texts.clear();
    EXPECT_EQ(Job(14, Path("m*.xml").c_str(), Path("all.xml").c_str(), "FDELETE=1"), -1) << c.said;
    EXPECT_NE(Last().find("XmlMerge(): INPUT '" + Path("m2.xml") + "'"), std::string::npos) << Last();
    EXPECT_NE(Last().find(c.said), std::string::npos) << Last();
    EXPECT_NE(Last().find("the merge is refused, nothing was saved or deleted"), std::string::npos) << Last();
    EXPECT_EQ(Read(Path("all.xml")), before) << c.said;
    EXPECT_TRUE(Exists(Path("m1.xml"))) << c.said;
    EXPECT_TRUE(Exists(Path("m2.xml"))) << c.said;
  }
  // An OUTPUT that holds no answer is never taken apart.
  const std::string save = std::string(kHead) + "<tesmoraxml><profile><TesmoraCNF/></profile></tesmoraxml>";
  Write(Path("all.xml"), save);
  std::remove(Path("m2.xml").c_str());
  EXPECT_EQ(Job(14, Path("m*.xml").c_str(), Path("all.xml").c_str(), "FDELETE=1"), -1);
  EXPECT_NE(Last().find("XmlMerge(): OUTPUT '" + Path("all.xml") + "' is no answer"), std::string::npos) << Last();
  EXPECT_EQ(Read(Path("all.xml")), save);
  EXPECT_TRUE(Exists(Path("m1.xml")));
}

TEST_F(Merge, IntoAnExistingAnswer) {
  Write(Path("all.xml"), std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S0"><par memind="1">
<p t="20150702" v="1"/></par></device></select></data></tesmoraxml>)");
  Write(Path("n1.xml"), std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S0"><par memind="1" period="1">
<v>20150702T:2,3</v></par></device></select></data></tesmoraxml>)");
  EXPECT_EQ(Job(14, Path("n*.xml").c_str(), Path("all.xml").c_str(), nullptr), 1);
  const std::string a = Answer();
  EXPECT_NE(a.find("<p t=\"20150702\" v=\"2\"/>"), std::string::npos) << a;  // day periods
  EXPECT_NE(a.find("<p t=\"20150703\" v=\"3\"/>"), std::string::npos) << a;
  EXPECT_EQ(Count(a, "<p "), 2u);
  EXPECT_TRUE(Exists(Path("n1.xml")));  // no FDELETE
  // A mask that matches nothing is no success and changes nothing.
  const std::string before = Read(Path("all.xml"));
  EXPECT_EQ(Job(14, Path("zz*.xml").c_str(), Path("all.xml").c_str(), nullptr), 0);
  EXPECT_EQ(Read(Path("all.xml")), before);
  EXPECT_EQ(Job(14, Path("zz*.xml").c_str(), Path("empty.xml").c_str(), nullptr), 0);
  EXPECT_FALSE(Exists(Path("empty.xml")));
  // A file that does not parse fails the job.
  Write(Path("bad.xml"), "<tesmoraxml>");
  EXPECT_EQ(Job(14, Path("bad.xml").c_str(), Path("all.xml").c_str(), nullptr), -1);
}

// A period that is no whole number would put the line's values at other
// times: the merge is refused before anything is saved or deleted, whether
// the bad period comes with an input or stands in the existing output.
TEST_F(Merge, PeriodsThatAreNoNumberRefuseTheMerge) {
  const std::string before = std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S0">
<par memind="1"><p t="20150702" v="1"/></par></device></select></data></tesmoraxml>)";
  const struct {
    const char* period;  // of the input's par
    const char* outPeriod;  // of the output's par, "" for none
  } cases[] = {{"1x", ""}, {"abc", ""}, {"", ""}, {"1800.5", ""}, {"0x708", ""}, {"-1800", ""},
               {"99999", ""}, {nullptr, "30m"}};
  for (const auto& c : cases) {
    std::string out = before;
    const std::string par = "<par memind=\"1\"";
    if (*c.outPeriod) out.replace(out.find(par), par.size(), par + " period=\"" + c.outPeriod + "\"");
    Write(Path("all.xml"), out);
    std::string input = kHead;
    input += "<tesmoraxml><data><select><device serialnumb=\"S0\"><par memind=\"1\"";
    if (c.period) input.append(" period=\"").append(c.period).append("\"");
    input += "><v>20150702T10:2,3</v></par></device></select></data></tesmoraxml>";
    Write(Path("m1.xml"), input);
    texts.clear();
    EXPECT_EQ(Job(14, Path("m*.xml").c_str(), Path("all.xml").c_str(), "FDELETE=1"), -1) << c.period;
    EXPECT_NE(Last().find(std::string("par.period='") + (c.period ? c.period : c.outPeriod) + "' is no number"),
              std::string::npos)
        << Last();
    EXPECT_EQ(Read(Path("all.xml")), out);
    EXPECT_TRUE(Exists(Path("m1.xml")));
  }
  // A whole period places the values one period apart.
  Write(Path("all.xml"), before);
  Write(Path("m1.xml"), std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S0">
<par memind="1" period="1800"><v>20150702T10:2,3</v></par></device></select></data></tesmoraxml>)");
  EXPECT_EQ(Job(14, Path("m*.xml").c_str(), Path("all.xml").c_str(), nullptr), 1) << Last();
  const std::string a = Answer();
  EXPECT_NE(a.find("<p t=\"20150702T10\" v=\"2\"/>"), std::string::npos) << a;
  EXPECT_NE(a.find("<p t=\"20150702T1030\" v=\"3\"/>"), std::string::npos) << a;
}

// Bare values of a line count from their par's `t` or `h`, as the import
// reads them: the merge puts them at those times, never refuses them nor
// files them elsewhere.
TEST_F(Merge, BareValuesCountFromTheirParsTime) {
  for (const char* base : {"t=\"20150702T10\"", "h=\"55950BA0\""}) {
    std::remove(Path("all.xml").c_str());
    Write(Path("m1.xml"), std::string(kHead) + "<tesmoraxml><data><select><device serialnumb=\"S0\"><par memind=\"1\" " +
                              "period=\"1800\" " + base + "><v>2,3</v></par></device></select></data></tesmoraxml>");
    EXPECT_EQ(Job(14, Path("m*.xml").c_str(), Path("all.xml").c_str(), nullptr), 1) << base << Last();
    const std::string a = Answer();
    EXPECT_NE(a.find("<p t=\"20150702T10\" v=\"2\"/>"), std::string::npos) << a;
    EXPECT_NE(a.find("<p t=\"20150702T1030\" v=\"3\"/>"), std::string::npos) << a;
  }
}

// A value line of the existing output keeps the times it gave, though a
// merged par brings another `t` or period.
TEST_F(Merge, TheOutputsValueLinesKeepTheirTimes) {
  Write(Path("all.xml"), std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S0">
<par memind="1" period="1800" t="20150702T10"><v>2,3</v></par></device></select></data></tesmoraxml>)");
  Write(Path("m1.xml"), std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S0">
<par memind="1" period="3600" t="20150801"><v>5</v></par></device></select></data></tesmoraxml>)");
  EXPECT_EQ(Job(14, Path("m*.xml").c_str(), Path("all.xml").c_str(), nullptr), 1) << Last();
  const std::string a = Answer();
  EXPECT_NE(a.find("<p t=\"20150702T10\" v=\"2\"/>"), std::string::npos) << a;
  EXPECT_NE(a.find("<p t=\"20150702T1030\" v=\"3\"/>"), std::string::npos) << a;
  EXPECT_NE(a.find("<p t=\"20150801\" v=\"5\"/>"), std::string::npos) << a;
  EXPECT_EQ(a.find("<v>"), std::string::npos) << a;
  // One that does not read refuses the merge and stays as it was.
  const std::string bad = std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S0">
<par memind="1"><v>2,3</v></par></device></select></data></tesmoraxml>)";
  Write(Path("all.xml"), bad);
  Write(Path("m1.xml"), std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S0"/></select></data></tesmoraxml>)");
  EXPECT_EQ(Job(14, Path("m*.xml").c_str(), Path("all.xml").c_str(), "FDELETE=1"), -1) << Last();
  EXPECT_NE(Last().find("XmlMerge(): OUTPUT '" + Path("all.xml") + "'"), std::string::npos) << Last();
  EXPECT_EQ(Read(Path("all.xml")), bad);
  EXPECT_TRUE(Exists(Path("m1.xml")));
}

// A poll answer writes midnight as "20261211T", an export as "20261211":
// both name one time, which the merge keeps once, in the answer's one form.
TEST_F(Merge, PointsOfOneTimeAreOneWhateverTheirForm) {
  Write(Path("all.xml"), std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S1"><par memind="1">
<p t="20261211T000000" v="0"/></par></device></select></data></tesmoraxml>)");
  Write(Path("m1.xml"), std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S1"><par memind="1">
<p t="20261211T" v="1" a="H"/><p t="20261211T1230" v="5"/></par></device></select></data></tesmoraxml>)");
  Write(Path("m2.xml"), std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S1"><par memind="1">
<p t="20261211" v="2"/><p t="20261211T123000" v="6"/><v>20261211T000000:3</v></par></device></select></data></tesmoraxml>)");
  Write(Path("m3.xml"), std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S1"><par memind="1">
<p t="2026-12-11T00:00:00" v="4"/></par></device></select></data></tesmoraxml>)");
  EXPECT_EQ(Job(14, Path("m*.xml").c_str(), Path("all.xml").c_str(), nullptr), 1) << Last();
  const std::string a = Answer();
  EXPECT_EQ(Count(a, "<p "), 2u) << a;
  EXPECT_NE(a.find("<p t=\"20261211\" v=\"4\" a=\"H\"/>"), std::string::npos) << a;
  EXPECT_NE(a.find("<p t=\"20261211T1230\" v=\"6\"/>"), std::string::npos) << a;
}

// The inputs are deleted only once the output holding them was saved.
TEST_F(Merge, InputsStayWhenTheOutputCannotBeWritten) {
  Write(Path("k1.xml"), std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S1"/></select></data></tesmoraxml>)");
  Write(Path("k2.xml"), std::string(kHead) + R"(<tesmoraxml><data><select><device serialnumb="S2"/></select></data></tesmoraxml>)");
  texts.clear();
  EXPECT_EQ(Job(14, Path("k*.xml").c_str(), Path("no/such/folder/all.xml").c_str(), "FDELETE=1"), -1);
  EXPECT_TRUE(Exists(Path("k1.xml")));
  EXPECT_TRUE(Exists(Path("k2.xml")));
  for (const std::string& t : texts) EXPECT_EQ(t.find("Try to delete"), std::string::npos) << t;
  // A file that does not parse ends the job before anything is deleted.
  Write(Path("k3.xml"), "<tesmoraxml>");
  EXPECT_EQ(Job(14, Path("k*.xml").c_str(), Path("all.xml").c_str(), "FDELETE=1"), -1);
  EXPECT_TRUE(Exists(Path("k1.xml")));
  std::remove(Path("k3.xml").c_str());
  EXPECT_EQ(Job(14, Path("k*.xml").c_str(), Path("all.xml").c_str(), "FDELETE=1"), 1);
  EXPECT_FALSE(Exists(Path("k1.xml")));
  EXPECT_FALSE(Exists(Path("k2.xml")));
}

}  // namespace
