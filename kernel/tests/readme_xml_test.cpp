// The export example of docs/xml.md run as it stands, in a
// project folder, on an installation whose simulated meters were polled:
// its request is docs/examples/request.xml, which docs/xml.md shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "CliInstallation.h"
#include "TestKit.h"
#include "tests/CliRun.h"

namespace {

const std::string kSource = TESMORA_SOURCE_DIR;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ReadmeXml : public CliInstallation {};

TEST_F(ReadmeXml, TheExportExampleRunsAsWritten) {
  const std::string readme = tk::ReadFile(kSource + "/docs/xml.md");
  const std::string request = tk::ReadFile(kSource + "/docs/examples/request.xml");
  ASSERT_FALSE(request.empty()) << "docs/examples/request.xml";
  EXPECT_TRUE(Has(readme, "```xml\n" + request + "```\n"));
  const std::string command = "tesmora xml ACTION=0 INPUT=docs/examples/request.xml OUTPUT=answer.xml";
  const size_t at = readme.find("```sh\n" + command + "\n");
  ASSERT_NE(at, std::string::npos) << command;
  // The whole block, as pasted: the export, then its merge.
  const size_t from = at + 6, to = readme.find("```", from);
  ASSERT_NE(to, std::string::npos);
  const std::string block = readme.substr(from, to - from);

  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  for (int round = 0; round < 2; ++round) ASSERT_EQ(Tesmora("poll 1").code, 0);
  // The server files every value on its stop; the export runs beside the next.
  StopServer();
  StartServer();

  // A project folder of its own: the examples, and the answer beside them.
  const std::string project = tmp_.file("project");
  ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((project + "/docs").c_str(), 0755), 0);
  ASSERT_EQ(symlink((kSource + "/docs/examples").c_str(), (project + "/docs/examples").c_str()), 0);
  const std::string bin = std::filesystem::canonical(tk::BuildDir() + "/bin").string();
  ASSERT_TRUE(tk::WriteFile(project + "/block.sh", "set -e\n" + block));
  const Outcome r = RunCommand("cd '" + project + "' && export PATH='" + bin + "':\"$PATH\" && sh block.sh");
  EXPECT_EQ(r.code, 0) << block << r.out;
  EXPECT_TRUE(Has(r.out, "result=0\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "result=1\n")) << r.out;
  // Merged into all.xml (values as points), and taken out of the folder.
  const std::string all = tk::ReadFile(project + "/all.xml");
  for (const char* part : {"<device serialnumb=\"SIM_ELV0001\"", "<device serialnumb=\"SIM_KPC0003\"", "<p t="})
    EXPECT_TRUE(Has(all, part)) << part << "\n" << all;
  EXPECT_TRUE(std::filesystem::is_empty(project + "/answers"));
}

}  // namespace
