// Archive files from outside: listing, testing and extracting (with folders)
// must end in an error code, never a crash, and never write outside the
// extraction folder.
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/Archive.h"

namespace {

std::string g_root;
int g_home = -1;  // the fuzzer's own folder, where it keeps its corpus

int RemoveOne(const char* path, const struct stat*, int, struct FTW* ftw) {
  if (ftw->level > 0) remove(path);
  return 0;
}

void RemoveRoot() {
  if (!g_root.empty()) nftw(g_root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
                            16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_root.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tesmora_archive_fuzz_XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    g_root = tmpl;
    g_home = open(".", O_RDONLY | O_DIRECTORY);
    if (g_home < 0 || mkdir((g_root + "/out").c_str(), 0755) != 0) abort();
    atexit(RemoveRoot);
  }
  const std::string path = g_root + "/in.zz";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);

  ArchiveInfo info{};
  if (chdir((g_root + "/out").c_str()) != 0) abort();  // extraction writes here
  for (int mode : {4, 3, 2}) {
    const int h = OpenArchive(mode, path.c_str(), &info);
    if (h < 0) break;
    for (uint32_t i = 0; i < info.count && i < 64; ++i) {
      if (mode == 4) ListNextFile(h, nullptr);
      if (mode == 3) TestNextFile(h, nullptr);
      if (mode == 2) ExtractNextFile(h, nullptr, 1, nullptr);
      if (Get_last_error() == -5 || Get_last_error() == -12) break;
    }
    CloseArchive(h, nullptr);
  }
  nftw(".", RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  if (fchdir(g_home) != 0) abort();
  return 0;
}
