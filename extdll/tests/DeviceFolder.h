// A folder of the process for the files a test or fuzz device writes (its
// PATH: logbooks, reports), so that none lands in the working folder. It is
// made on first use under $TMPDIR (else /tmp) and removed when the process
// exits.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devface.h"

inline const std::string& DeviceFolder() {
  static const std::string folder = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tesmora-dev-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Without a folder of its own a device writes nowhere.
    if (!mkdtemp(name.data())) return std::string("/nonexistent-device-folder/");
    static std::string made;
    made = name.data();
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return made + "/";
  }();
  return folder;
}

// The device string with PATH= of DeviceFolder() when it names no PATH.
inline std::string WithPath(const char* devstr) {
  char path[8];
  std::string s = devstr ? devstr : "";
  if (GetKeyValue(s.c_str(), "PATH", path)) return s;
  return s + (s.empty() ? "" : " ") + "PATH=" + DeviceFolder();
}
