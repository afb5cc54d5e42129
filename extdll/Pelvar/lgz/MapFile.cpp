// The register map file: the view and the capture lists of one meter and
// parameterization, so that later sessions need not read them again.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "../cosem/Cosem.h"
#include "../readout/Obis.h"
#include "Lgz.h"

namespace {

// Keeps one meter's register view and its two capture lists as a text file of KEY=value lines.
// Saving writes RGSIZE, then one RG line per view entry, then the HV and LP columns by short name.
// Loading needs that order: RGSIZE sets how many entries are kept, and a column is looked up among
// the RG lines already read. In memory the capture lists hold indices into the view, so view and
// lists are replaced together. The path joins the data directory, the cleaned serial and the
// counter.
struct Closer {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, Closer>;

// A whole decimal number from lo to hi; any other text is named in *bad.
bool Number(const char* line, const char* key, int64_t lo, int64_t hi, long* out, std::string* bad) {
  char v[64];
  // A missing key fails with *bad untouched; only a value that KeyNumber refuses is named there.
  if (!GetKeyValue(line, key, v)) return false;
  int64_t n = 0;
  if (!KeyNumber(v, lo, hi, false, &n)) {
    *bad = std::string(key) + "='" + v + "'";
    return false;
  }
  *out = static_cast<long>(n);
  return true;
}

// The trailing %c catches excess text: 1.0.1.8.0.255 converts six items and passes,
// 1.0.1.8.0.255.7 converts seven and fails. On failure obis may already be partly filled.
bool Obis(const char* line, unsigned char* obis) {
  char v[64];
  unsigned f[6];
  char tail;
  if (!GetKeyValue(line, "OBIS", v) ||
      sscanf(v, "%u.%u.%u.%u.%u.%u%c", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) {
    if (f[i] > 255) return false;
    obis[i] = static_cast<unsigned char>(f[i]);
  }
  return true;
}

// One RG line as an entry; false when a required key is missing or a
// number does not fit its field (named in *bad).
bool Entry(const char* line, uaview* e, std::string* bad) {
  char v[64];
  long name, cls, scaler, unit, scal2 = 0;
  if (!GetKeyValue(line, "RG", v)) return false;
  char* end = nullptr;
  name = strtol(v, &end, 16);
  if (end == v || !Number(line, "CLASSID", 0, UINT16_MAX, &cls, bad) ||
      !Number(line, "SCALER", INT8_MIN, INT8_MAX, &scaler, bad) || !Number(line, "UNIT", INT32_MIN, INT32_MAX, &unit, bad) ||
      !Obis(line, e->obis))
    return false;
  // SCAL2 is optional: absent it stays 0, but a present value outside 0 to 255 rejects the entry.
  char s2[64];
  if (GetKeyValue(line, "SCAL2", s2) && !Number(line, "SCAL2", 0, UINT8_MAX, &scal2, bad)) return false;
  e->name = static_cast<uint16_t>(name);
  e->classId = static_cast<uint16_t>(cls);
  e->scaler = static_cast<int8_t>(scaler);
  // A unit outside the table becomes 0 instead of failing the load, which is why UNIT is read with
  // the full 32-bit range.
  e->unit = static_cast<uint8_t>(unit >= 0 && unit < kUnits ? unit : 0);
  e->scal2 = static_cast<uint8_t>(scal2);
  char display[64];
  GetKeyValue(line, "DISPLAY", display);
  CleanDisplay(display, sizeof display, e->display);
  return true;
}

// The capture column of an HV or LP line: the view index of its short name.
void Column(const char* line, const char* key, const std::vector<uaview>& view, std::vector<int>* list,
            size_t capacity) {
  char v[64];
  GetKeyValue(line, key, v);
  const uint16_t name = static_cast<uint16_t>(strtol(v, nullptr, 16));
  // The list stops at capacity - 1 columns, the same limit Results::Capture keeps; later lines are
  // ignored.
  if (list->size() + 1 >= capacity) return;
  int at = -1;
  for (size_t i = 0; i < view.size() && at < 0; ++i)
    if (name && view[i].name == name) at = static_cast<int>(i);
  // An unknown name or 0000 is stored as -1, not skipped, because position j in the list stands
  // for column j of a buffer record.
  list->push_back(at);
}

}  // namespace

std::string MapFilePath(const char* serial, uint32_t counter) {
  char data[236] = {};
  RgGet_t get = Kernel().RgGet.load();
  // Without a data directory the path is empty, which LoadMapFile and SaveMapFile both answer with
  // false.
  if (!get || get("DataPath", data, sizeof data) != 1 || !data[0]) return "";
  data[sizeof data - 1] = 0;
  std::string name;
  for (const char* s = serial ? serial : ""; *s; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    // Every other byte, a slash included, becomes an underscore, and a dot is kept only when no
    // dot precedes it, so a..b gives a._b and the name stays inside Settings. The empty() test
    // comes first because back() needs a non-empty string.
    const bool kept = c < 0x80 && (isalnum(c) || c == '_' || c == '-' || (c == '.' && name.empty()) ||
                                   (c == '.' && name.back() != '.'));
    name += kept ? static_cast<char>(c) : '_';
  }
  char tail[32];
  // Four digits are a minimum: serial AB/12 with counter 7 ends in Map_AB_12_0007, while counter
  // 12345 keeps all five.
  snprintf(tail, sizeof tail, "_%04u", counter);
  return std::string(data) + "/Settings/Map_" + name + tail;
}

// Parses into local vectors, so any false return leaves the meter's view and lists as they were.
// *oom is set only when the view cannot be reserved.
bool LoadMapFile(PelvarPlc* p, const std::string& path, bool* oom, std::string* bad) {
  *oom = false;
  bad->clear();
  if (path.empty()) return false;
  File f(fopen(path.c_str(), "r"));
  if (!f) return false;
  std::vector<uaview> view;
  std::vector<int> hv, lp;
  size_t size = 0;
  char line[1024];
  while (fgets(line, sizeof line, f.get())) {
    if (line[0] == ';') continue;
    char v[64];
    if (GetKeyValue(line, "RGSIZE", v)) {
      const long n = strtol(v, nullptr, 10);
      if (n < 0 || static_cast<size_t>(n) > lgz::kViewMax) return false;
      view.clear();
      try {
        view.reserve(static_cast<size_t>(n));
      } catch (const std::bad_alloc&) {
        *oom = true;
        return false;
      }
      size = static_cast<size_t>(n);
    } else if (GetKeyValue(line, "RG", v)) {
      uaview e = {};
      if (!Entry(line, &e, bad)) return false;
      // Entries beyond the RGSIZE count are still checked but dropped; before an RGSIZE line the
      // count is 0.
      if (view.size() < size) view.push_back(e);
    } else if (GetKeyValue(line, "HV", v)) {
      Column(line, "HV", view, &hv, lgz::kHvCapacity);
    } else if (GetKeyValue(line, "LP", v)) {
      Column(line, "LP", view, &lp, lgz::kLpCapacity);
    }
  }
  p->view = std::move(view);
  p->hvList = std::move(hv);
  p->lpList = std::move(lp);
  p->evList.clear();  // read again before the events
  return true;
}

// Writes a temporary file beside the target and renames it over, so a reader finds either the old
// map or the new one, not a half-written one.
bool SaveMapFile(const PelvarPlc* p, const std::string& path) {
  if (path.empty()) return false;
  // The process id separates processes and this counter separates calls within one, so concurrent
  // saves get different temporary names.
  static std::atomic<unsigned> serialNo{0};
  char tmp[64];
  snprintf(tmp, sizeof tmp, ".tmp%d_%u", static_cast<int>(getpid()), serialNo++);
  const std::string temp = path + tmp;
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  File f(fdopen(fd, "w"));
  if (!f) {
    // A failed fdopen does not take over the descriptor, so it is closed here; after success
    // fclose closes it.
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  char serial[sizeof p->serial];
  snprintf(serial, sizeof serial, "%s", p->serial);
  // A line break in the serial would end the comment line and let the rest be read as data. The
  // unsigned cast leaves bytes from 0x80 up alone.
  for (char& c : serial)
    if (c && static_cast<unsigned char>(c) < ' ') c = '_';
  fprintf(f.get(), "; Конфигурация счётчика %s\n; Список регистров:\nRGSIZE=%d\n", serial,
          static_cast<int>(p->view.size()));
  for (const uaview& e : p->view) {
    char name[512];
    LN2Name(e.obis, name);
    fprintf(f.get(),
            "RG=%04X CLASSID=%d SCALER=%d UNIT=%d DISPLAY=\"%s\" SCAL2=%d OBIS=%d.%d.%d.%d.%d.%d NAME=\"%.100s\"\n",
            e.name, e.classId, e.scaler, e.unit < kUnits ? e.unit : 0, e.display, e.scal2, e.obis[0], e.obis[1],
            e.obis[2], e.obis[3], e.obis[4], e.obis[5], name);
  }
  const auto columns = [&](const char* title, const char* key, const std::vector<int>& list) {
    fprintf(f.get(), "; %s:\n", title);
    for (int at : list) {
      // An empty position keeps its column.
      if (at < 0 || static_cast<size_t>(at) >= p->view.size()) {
        // Column reads 0000 back as -1, so the columns after it keep their positions.
        fprintf(f.get(), "%s=0000 OBIS=0.0.0.0.0.0 NAME=\"\"\n", key);
        continue;
      }
      const uaview& e = p->view[static_cast<size_t>(at)];
      char name[512];
      LN2Name(e.obis, name);
      fprintf(f.get(), "%s=%04X OBIS=%d.%d.%d.%d.%d.%d NAME=\"%.100s\"\n", key, e.name, e.obis[0], e.obis[1],
              e.obis[2], e.obis[3], e.obis[4], e.obis[5], name);
    }
  };
  columns("Historical Values", "HV", p->hvList);
  columns("Load Profile", "LP", p->lpList);
  // Flushing first brings out write errors still hidden in the buffer, such as a full disk, before
  // the old map is replaced.
  const bool ok = fflush(f.get()) == 0 && !ferror(f.get());
  f.reset();
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}
