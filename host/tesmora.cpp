// The command-line host: runs kernel jobs from the shell.
//   tesmora xml KEY=VALUE ...   one XML job (ACTION, INPUT, OUTPUT, SERVER ...);
//                               prints the job's texts and its result code
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <string>

extern "C" int TesmoraXML2(int action, const char* input, const char* output,
                           int (*cb)(const char* text, void* context), const char* keys, void* context);

namespace {

// The kernel's CP1251 texts as UTF-8 for the terminal.
std::string Utf8(const char* text) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "CP1251");
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string in = text;
  char* src = in.data();
  size_t left = in.size();
  out.resize(left * 3 + 1);
  char* dst = out.data();
  size_t room = out.size();
  iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  out.resize(out.size() - room);
  return out;
}

int Print(const char* text, void*) {
  std::printf("%s\n", Utf8(text ? text : "").c_str());
  std::fflush(stdout);
  return 0;
}

int Xml(int argc, char** argv) {
  std::string keys;
  for (int i = 0; i < argc; ++i) {
    if (i) keys += ' ';
    keys += argv[i];
  }
  if (keys.empty()) {
    std::fprintf(stderr, "tesmora xml: a command string is needed (ACTION=n INPUT=... OUTPUT=...)\n");
    return 2;
  }
  // The ACTION key chooses the action; without it the job is refused.
  const int result = TesmoraXML2(-1, nullptr, nullptr, Print, keys.c_str(), nullptr);
  std::printf("result=%d\n", result);
  return result < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "xml") == 0) return Xml(argc - 2, argv + 2);
  std::fprintf(stderr, "usage: tesmora xml KEY=VALUE ...\n");
  return 2;
}
