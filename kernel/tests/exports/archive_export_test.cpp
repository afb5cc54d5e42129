// The archive exports as a host program binds them by name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FreshProcess.h"
#include "TempName.h"

namespace {

// Loads the built library at run time, checks which names it exposes and which it keeps hidden,
// then runs one archive round trip through the bound functions: create, add a file, close, reopen,
// test, close. The handle from the open call ties the steps together, and Info brings sizes and
// counts back to the caller. No shared header is used, so this struct and the casts below must
// match the library's own layout and signatures; the compiler can't check them.
struct Info {
  const char* name;
  uint32_t time, sizeA, sizeB, count;
};

TEST(ArchiveExports, BoundByNameFromTheLibrary) {
  if (!tk::InFreshProcess()) return;  // the library loads afresh with this test's settings
  const char* dir = std::getenv("TESMORA_BUILD_DIR");
  ASSERT_NE(dir, nullptr);
  void* lib = dlopen((std::string(dir) + "/lib/libTesmora.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"OpenArchive", "AddFile", "ListNextFile", "ListAllFile", "SetArchivePointer",
                           "TestNextFile", "ExtractNextFile", "DeleteNextFile", "CloseArchive",
                           "Get_last_error", "last_error", "CleanMemory"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // dlsym on a handle also searches the libraries it depends on, so none of those may offer these
  // names either.
  for (const char* name : {"ZzCompressBlock", "ZzUncompressBlock", "md5", "hmac_md5", "MD5Init"})
    EXPECT_EQ(dlsym(lib, name), nullptr) << name;  // internal only

  auto open = reinterpret_cast<int (*)(int, const char*, Info*)>(dlsym(lib, "OpenArchive"));
  auto add = reinterpret_cast<void (*)(int, const char*, uint32_t, uint32_t, uint32_t, Info*)>(dlsym(lib, "AddFile"));
  auto test = reinterpret_cast<void (*)(int, Info*)>(dlsym(lib, "TestNextFile"));
  auto close = reinterpret_cast<void (*)(int, Info*)>(dlsym(lib, "CloseArchive"));
  auto error = reinterpret_cast<int (*)()>(dlsym(lib, "Get_last_error"));
  auto* word = static_cast<int*>(dlsym(lib, "last_error"));
  ASSERT_TRUE(open && add && test && close && error && word);

  std::string tmplName = tk::TempName("tesmora_archive_export_XXXXXX");
  char* tmpl = tmplName.data();
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/data.txt", archive = std::string(tmpl) + "/a.zz";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is added. Its length is 20000 + 4 = 20004, the sizeA expected below.
  std::ofstream(file) << std::string(20000, 'x') << "tail";
  int h = open(1, archive.c_str(), nullptr);
  ASSERT_GE(h, 0);
  Info info{};
  add(h, file.c_str(), 1, 0, 0, &info);
  EXPECT_EQ(error(), 0);
  EXPECT_EQ(info.sizeA, 20004u);
  close(h, &info);
  EXPECT_EQ(info.count, 1u);
  h = open(3, archive.c_str(), nullptr);
  test(h, &info);
  EXPECT_EQ(error(), 0);
  close(h, nullptr);
  // Mode 9 is refused: no handle comes back, and the reason is left in the error word.
  EXPECT_EQ(open(9, archive.c_str(), nullptr), -1);
  EXPECT_EQ(*word, -4);  // the exported word and Get_last_error agree
  EXPECT_EQ(error(), -4);
  // rmdir removes only an empty folder, so both files go first.
  unlink(file.c_str());
  unlink(archive.c_str());
  rmdir(tmpl);
  // The library stays loaded, as in a host program.
}

}  // namespace
