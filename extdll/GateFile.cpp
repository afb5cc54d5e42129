// FILE: records an exchange into two files, or replays one from them.
// The files live in the "gatefiles" folder under the data path.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Gateway_impl.h"
#include "devface_impl.h"

namespace gw {

namespace {

constexpr char kFolder[] = "gatefiles";

// The setting counts only when the call returns 1 and leaves a non-empty path. With no RgGet
// loaded, or any other outcome, the current directory is used.
std::string DataPath() {
  char path[1024] = {};
  if (RgGet_t get = Kernel().RgGet.load())
    if (get("DataPath", path, sizeof path) == 1 && path[0]) return path;
  return ".";
}

// A name inside the folder: relative, without "..", no empty parts.
bool Confined(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  size_t from = 0;
  // Both kinds of slash end a part, and each part is judged whole: "a..b" passes, while "a/../b"
  // fails at its second part and "a/" at the empty part after the slash.
  for (;;) {
    const size_t slash = name.find_first_of("/\\", from);
    const std::string part = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    from = slash + 1;
  }
}

// Returns null with the reason in *err: EACCES for a name Confined refuses, otherwise the errno of
// fopen. An opened file belongs to the caller.
std::FILE* OpenIn(const std::string& folder, const std::string& name, const char* how, int* err) {
  if (!Confined(name)) {
    *err = EACCES;
    return nullptr;
  }
  std::string path = folder + "/" + name;
  // Confined has already split at backslashes, so turning them into slashes adds no part it has
  // not judged.
  for (char& c : path)
    if (c == '\\') c = '/';
  std::FILE* f = std::fopen(path.c_str(), how);
  *err = f ? 0 : errno;
  return f;
}

void Append(driver& d, gate& g, const unsigned char* p, int n) {
  if (!g.out || n <= 0) return;
  const std::vector<unsigned char> shown = d.Shown(p, n);
  std::fwrite(shown.data(), 1, shown.size(), g.out.get());
  // Flushed after each block, so what was exchanged before a crash of the process is already out
  // of the stdio buffer.
  std::fflush(g.out.get());
}

// A received byte into the input file, ESC doubled.
void Record(gate& g, const unsigned char* p, int n) {
  for (int i = 0; i < n; ++i) {
    std::fputc(p[i], g.in.get());
    if (p[i] == ESC) std::fputc(ESC, g.in.get());
  }
  std::fflush(g.in.get());
}

// The mark is ESC, 00 and four bytes of the result. Data never looks like it, because Record
// follows each ESC with a second one. The cast keeps the sign: -8 is stored as 0xFFFFFFF8 and
// FileRead turns it back into -8.
void RecordFailure(gate& g, int result) {
  unsigned char b[6] = {ESC, 0x00};
  PutU32(b + 2, static_cast<uint32_t>(result));
  std::fwrite(b, 1, sizeof b, g.in.get());
  std::fflush(g.in.get());
}

// 0 replays the input file; any other value talks to the next gate and records.
int Mode(const gate& g) {
  int32_t mode;
  memcpy(&mode, g.p3, sizeof mode);
  return mode;
}

int Failed(driver& d, int result) {
  return result == -8 ? d.SesErr(-8, "Нет ответа") : d.SesErr(result, "Ошибка чтения %d из канала связи", result);
}

}  // namespace

int FileOpen(driver& d, _devdef* dev, gate& g, const char* input, const char* output, int mode) {
  const std::string folder = DataPath() + "/" + kFolder;
  // The result is not looked at: the folder usually exists already, and one that could not be made
  // shows up as a failed open below.
  mkdir(folder.c_str(), 0700);
  int err = 0;
  g.out.reset(OpenIn(folder, output, "wb", &err));
  if (!g.out) return d.SesErr(-22, "Ошибка %d открытия файла %s", err, output);
  g.in.reset(OpenIn(folder, input, mode == 0 ? "rb" : "wb", &err));
  if (!g.in) {
    // A failed open leaves neither file held, so the gate is never half open.
    g.out.reset();
    return d.SesErr(-22, "Ошибка %d открытия файла %s", err, input);
  }
  const std::string link = extdll_impl::MaskSecrets(dev->linkText);
  std::fprintf(g.out.get(), "%s v.%d.%d.%d.%d  '%s'  %s", kDriverIdent.name, kDriverIdent.version[0],
               kDriverIdent.version[1], kDriverIdent.version[2], kDriverIdent.version[3], kDriverIdent.built,
               link.c_str());
  std::fflush(g.out.get());
  return 1;
}

int FileWrite(driver& d, _devdef* dev, gate& g, const unsigned char* buf, int n, int mode, int k) {
  Append(d, g, buf, n);
  // In a replay nothing goes to the line, and the full length is reported as written.
  if (Mode(g) == 0) return n;
  return d.GateWrite(dev, buf, n, mode, k + 1);
}

int FileRead(driver& d, _devdef* dev, gate& g, uint32_t timeoutMs, unsigned char* buf, int n, int k) {
  if (!g.in) return d.SesErr(-9, "Файл шлюза закрыт");
  if (Mode(g) != 0) {
    const int r = d.GateRead(dev, timeoutMs, buf, n, k + 1);
    if (r < 0)
      RecordFailure(g, r);
    else
      Record(g, buf, r);
    return r;
  }
  std::FILE* f = g.in.get();
  int got = 0;
  while (got < n) {
    const int c = std::fgetc(f);
    if (c == EOF) break;
    if (c != ESC) {
      buf[got++] = static_cast<unsigned char>(c);
      continue;
    }
    const int next = std::fgetc(f);
    if (next == ESC) {
      buf[got++] = ESC;
      continue;
    }
    unsigned char b[4];
    if (next == EOF || std::fread(b, 1, 4, f) != 4) break;
    // Data goes out before the failure that follows it. With two bytes read and then a mark, the
    // seek steps back over the mark's six bytes, this call returns 2 and the next call returns the
    // failure.
    if (got) {
      // The recorded failure is the next read's result.
      std::fseek(f, -6, SEEK_CUR);
      break;
    }
    return Failed(d, static_cast<int>(GetU32(b)));
  }
  // The end of the recording with nothing read counts as no answer, -8.
  return got ? got : Failed(d, -8);
}

}  // namespace gw
