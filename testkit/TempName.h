// A name under the temporary folder ($TMPDIR, else /tmp) for mkdtemp or
// mkstemp. The test programs' main points TMPDIR into the program's own
// folder, so what a killed test leaves there goes with it. Header only.
#pragma once

#include <cstdlib>
#include <string>

namespace tk {

// `pattern` (e.g. "tsdb_XXXXXX") under the temporary folder.
inline std::string TempName(const std::string& pattern) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + pattern;
}

}  // namespace tk
