// The README is the first page: short, the two commands first, and its tour
// runs as written; every link of the README and docs/ leads to a file and a
// heading that are there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestKit.h"
#include "tests/CliInstallation.h"
#include "tests/CliRun.h"

namespace {

namespace fs = std::filesystem;
const std::string kSource = TESMORA_SOURCE_DIR;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool IsFence(const std::string& line) {
  const size_t at = line.find_first_not_of(' ');
  return at != std::string::npos && line.compare(at, 3, "```") == 0;
}

// A heading's anchor as the usual renderers make it: lower case, spaces as
// hyphens, other punctuation dropped (letters of any script kept).
std::string Anchor(const std::string& heading) {
  std::string anchor;
  for (unsigned char c : heading) {
    if (c == ' ') anchor += '-';
    else if (c >= 0x80 || std::isalnum(c) || c == '-' || c == '_') anchor += static_cast<char>(std::tolower(c));
  }
  return anchor;
}

std::set<std::string> Anchors(const std::string& text) {
  std::set<std::string> anchors;
  bool fence = false;
  for (const std::string& line : Lines(text)) {
    if (IsFence(line)) fence = !fence;
    if (fence || line.empty() || line[0] != '#') continue;
    const size_t at = line.find("# ");
    if (at != std::string::npos) anchors.insert(Anchor(line.substr(at + 2)));
  }
  return anchors;
}

// The links of a Markdown file outside code blocks and code spans; a link
// may run over a line break in its text.
std::vector<std::string> Links(const std::string& text) {
  std::string prose;
  bool fence = false;
  for (const std::string& line : Lines(text)) {
    if (IsFence(line)) fence = !fence;
    if (fence) continue;
    bool code = false;
    for (char c : line) {
      if (c == '`') code = !code;
      else if (!code) prose += c;
    }
    prose += ' ';
  }
  std::vector<std::string> links;
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  for (std::sregex_iterator it(prose.begin(), prose.end(), link), end; it != end; ++it) links.push_back((*it)[1]);
  return links;
}

std::vector<fs::path> ManualFiles() {
  std::vector<fs::path> files{fs::path(kSource) / "README.md"};
  for (const auto& entry : fs::directory_iterator(fs::path(kSource) / "docs"))
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  return files;
}

// What is wrong with one link of `from`, or "".
std::string BrokenLink(const fs::path& from, const std::string& link) {
  if (link.rfind("http://", 0) == 0 || link.rfind("https://", 0) == 0) return "";
  const size_t hash = link.find('#');
  const std::string file = link.substr(0, hash), anchor = hash == std::string::npos ? "" : link.substr(hash + 1);
  const fs::path target = file.empty() ? from : from.parent_path() / file;
  if (!fs::exists(target)) return "no file " + target.string();
  if (anchor.empty()) return "";
  if (target.extension() != ".md") return "an anchor into a file that is no Markdown";
  if (!Anchors(tk::ReadFile(target.string())).count(anchor)) return "no heading '" + anchor + "' in " + target.string();
  return "";
}

TEST(ReadmeDocs, EveryLinkLeadsToAFileAndHeadingThatAreThere) {
  const std::vector<fs::path> files = ManualFiles();
  ASSERT_GE(files.size(), 8u);  // the README and the manual's seven files
  size_t links = 0;
  for (const fs::path& file : files) {
    for (const std::string& link : Links(tk::ReadFile(file.string()))) {
      ++links;
      EXPECT_EQ(BrokenLink(file, link), "") << file.filename() << ": " << link;
    }
  }
  EXPECT_GT(links, 20u);
  // The check itself tells a broken link.
  const fs::path readme = fs::path(kSource) / "README.md";
  EXPECT_NE(BrokenLink(readme, "docs/nothing.md"), "");
  EXPECT_NE(BrokenLink(readme, "docs/xml.md#no-such-heading"), "");
  EXPECT_EQ(BrokenLink(readme, "docs/drivers.md#waits-on-a-line"), "");
}

TEST(ReadmeDocs, TheReadmeIsAShortFirstPageThatLeadsIntoEveryFileOfTheManual) {
  const std::string readme = tk::ReadFile(kSource + "/README.md");
  const std::vector<std::string> lines = Lines(readme);
  EXPECT_LT(lines.size(), 300u);
  // The two commands are its first block.
  const size_t block = readme.find("```sh\n");
  ASSERT_NE(block, std::string::npos);
  EXPECT_EQ(readme.find("\n./scripts/setup ", block), block + 5);
  EXPECT_TRUE(Has(readme.substr(block, readme.find("```\n", block + 5) - block), "\n./scripts/test "));
  std::set<std::string> linked;
  for (const std::string& link : Links(readme)) linked.insert(link.substr(0, link.find('#')));
  for (const fs::path& file : ManualFiles()) {
    if (file.filename() == "README.md") continue;
    EXPECT_TRUE(linked.count("docs/" + file.filename().string())) << file.filename() << " is not on the README's map";
  }
}

class ReadmeTour : public CliInstallation {};

// The tour's block as it stands, in a project folder of its own (the build
// as build/, the manual's examples), with a home folder of its own and this
// test's shared-name prefix in place of the tour's.
TEST_F(ReadmeTour, TheTourRunsAsWritten) {
  const std::string readme = tk::ReadFile(kSource + "/README.md");
  const size_t section = readme.find("\n## A short tour\n");
  ASSERT_NE(section, std::string::npos);
  const size_t open = readme.find("```sh\n", section), close = readme.find("```\n", open + 5);
  ASSERT_LT(close, readme.find("\n## ", section + 1));
  std::string block = readme.substr(open + 6, close - open - 6);
  const std::string prefix = "TESMORA_SHM_PREFIX=tesmora_tour_";
  const size_t at = block.find(prefix);
  ASSERT_NE(at, std::string::npos) << block;
  block.replace(at, prefix.size(), std::string("TESMORA_SHM_PREFIX=") + getenv("TESMORA_SHM_PREFIX") + "tour_");

  const std::string project = tmp_.file("project"), home = tmp_.file("home");
  ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((project + "/docs").c_str(), 0755), 0);
  ASSERT_EQ(symlink((kSource + "/docs/examples").c_str(), (project + "/docs/examples").c_str()), 0);
  ASSERT_EQ(symlink(fs::canonical(tk::BuildDir()).c_str(), (project + "/build").c_str()), 0);
  tk::WriteFile(project + "/tour.sh", "set -eu\n" + block);

  const Outcome r = RunCommand("cd '" + project + "' && HOME='" + home + "' bash tour.sh");
  ASSERT_EQ(r.code, 0) << block << "\n" << r.out;
  EXPECT_TRUE(Has(r.out, "result=0\n")) << r.out;
  const std::string answer = tk::ReadFile(project + "/answer.xml");
  for (const char* part : {"<device serialnumb=\"SIM_ELV0001\"", "<device serialnumb=\"SIM_KPC0003\"", "<v>"})
    EXPECT_TRUE(Has(answer, part)) << part << "\n" << answer;
  // The tour's installation lies under its home folder and its server ended.
  EXPECT_TRUE(fs::exists(home + "/tesmora-tour/data/Logs/Tesmora.log"));
  EXPECT_TRUE(Has(tk::ReadFile(home + "/tesmora-tour/data/Logs/Tesmora.log"), "mainThread() START"));
}

}  // namespace
