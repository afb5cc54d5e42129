// The settings store's text of a test installation: every folder the
// kernel keeps (data, patterns, archive, web root) lies in the data path,
// so that nothing is made in the program's folder. Header only: the test
// programs' main, which links no testkit, uses it too.
#pragma once

#include <string>

namespace tk {

// The key of instance `instance` naming `data` and its folders, then the
// further value lines `more` ("Name=sz:value\n" ...).
inline std::string InstallationStore(const std::string& data, const std::string& more = "", int instance = 0) {
  return "[SOFTWARE\\Halvik GmbH\\Tesmora" + std::to_string(instance) + "]\n" + "DataPath=sz:" + data + "\n" +
         "PattPath=sz:" + data + "/Patterns\n" + "ArcPath=sz:" + data + "/DataArc\n" + "WebRoot=sz:" + data +
         "/WebRoot\n" + more;
}

}  // namespace tk
