// A host program for tests: loads a library as a host program would and
// answers commands on its standard input, one a line:
//   call NAME    calls int NAME(void) and prints "NAME=<result>"
//   int NAME     prints the exported int NAME as "NAME=<value>"
//   ring         prints the library's thread-log ring (ThrPrintLog), then "end"
//   exit         ends the program (as does the end of input)
// It prints "loaded <pid>" once the library is in, or "failed <reason>".
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("failed usage: tsloader LIBRARY\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::printf("failed %s\n", dlerror());
    return 2;
  }
  std::printf("loaded %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string name = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "call") {
      auto fn = reinterpret_cast<int (*)()>(dlsym(lib, name.c_str()));
      if (fn) {
        std::printf("%s=%d\n", name.c_str(), fn());
      } else {
        std::printf("%s=missing\n", name.c_str());
      }
    } else if (cmd == "int") {
      auto value = static_cast<int*>(dlsym(lib, name.c_str()));
      if (value) {
        std::printf("%s=%d\n", name.c_str(), *value);
      } else {
        std::printf("%s=missing\n", name.c_str());
      }
    } else if (cmd == "ring") {
      std::fflush(stdout);
      if (auto print = reinterpret_cast<void (*)(int)>(dlsym(lib, "ThrPrintLog"))) print(1);
      std::printf("\nend\n");
    } else if (cmd == "exit") {
      break;
    }
    std::fflush(stdout);
  }
  return 0;
}
