/*
 * Keeps a tree of named keys and typed values in a text file and serves reads of it from a parsed
 * copy held in memory. A read goes through Current, which compares the file's identity with the
 * cached one and parses the file anew only when they differ. A change goes through Update, which
 * takes a lock file, reads the file itself, lets a callback edit the tree, writes a temporary file
 * and renames it over the old one. The text writer and reader must stay mirror images: what one
 * escapes the other decodes. Name comparison rests on one folding function, used both by the
 * linear searches on a node and by the hashed index of a cached tree.
 */
#include "SettingsStore.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace ts {
namespace {

// Maps a byte to its upper-case form by fixed CP1251 ranges, so the result does not depend on the
// process locale. 'a' (97) becomes 65, and 0xE0 becomes 0xC0.
unsigned char Fold(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  if (c >= 0xE0) return static_cast<unsigned char>(c - 32);  // CP1251 а..я
  if (c == 0xB8) return 0xA8;                                 // ё
  return c;
}

// Splits "a\b\c" into its first name and the rest; empty names between
// separators do not count.
std::string_view FirstName(std::string_view path, std::string_view* rest) {
  while (!path.empty() && path[0] == '\\') path.remove_prefix(1);
  // A doubled separator leaves one at the head of the rest, which the next call strips: "a\\b"
  // gives "a" and "\b", then "b".
  size_t p = path.find('\\');
  if (p == std::string_view::npos) {
    *rest = {};
    // With no separator left the whole text is the last name, and the empty rest ends the
    // recursion of the callers.
    return path;
  }
  *rest = path.substr(p + 1);
  // Both views point into the caller's text, so they are valid only as long as that text is.
  return path.substr(0, p);
}

// Hash key for a name. It must use the same folding as RegNameEqual, or an indexed lookup and a
// linear one would disagree about which names are equal.
std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(Fold(static_cast<unsigned char>(c)));
  return out;
}

// Folded value name -> place among the values of one key.
using NameIndex = std::unordered_map<std::string, size_t>;

// emplace leaves an existing entry alone, so of two equal names the first place is indexed, the
// same one the linear RegNode::Value finds. The places hold only until a value is erased or moved
// within the vector.
NameIndex IndexOf(const std::vector<RegValue>& values) {
  NameIndex at;
  at.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) at.emplace(Folded(values[i].name), i);
  return at;
}

// Values of one name in a key and below: the later one wins, in the place of
// the first.
void MergeNames(RegNode& node) {
  // The list is taken out and applied to the emptied node, so each value passes through Apply's
  // duplicate check as if newly set.
  std::vector<RegValue> values = std::move(node.values);
  node.values.clear();
  node.Apply(std::move(values), {});
  for (RegNode& k : node.keys) MergeNames(k);
}

// Reads errno, so it has to run before any other call that may change it, such as close.
std::string SysError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// --- text form ------------------------------------------------------------

const char kHex[] = "0123456789abcdef";

// Writes two lower-case hex digits, high half first: byte 10 becomes "%0a".
void PutEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Names: '%', '=', '\', ']' and bytes below 32 escaped; also a leading
// '[', ';' or '#' and blanks at either end, which the reader would misread.
std::string EscapeName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool edge = (i == 0 || i + 1 == s.size());
    // The reader splits a line at the first '=' and a path at each '\', then trims blanks, so
    // these may not stand raw in a name. For example " a=b" is written as "%20a%3db". Tabs need no
    // edge rule, being below 32.
    if (c < 32 || c == 127 || c == '%' || c == '=' || c == '\\' || c == ']' ||
        (i == 0 && (c == '[' || c == ';' || c == '#')) || (edge && c == ' '))
      PutEscaped(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Data needs fewer escapes than names: the reader has already split at the first '=' and the first
// ':', so later ones can stand as they are. Line breaks and NULs must be escaped to keep a value
// on one line.
std::string EscapeData(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool edge = (i == 0 || i + 1 == s.size());
    if (c < 32 || c == 127 || c == '%' || (edge && c == ' '))
      PutEscaped(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Returns -1 for a character that is no hex digit; callers test for it before combining two
// digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes PutEscaped. On failure `out` holds the part decoded so far, so callers must drop it.
bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" has size 3 and passes with i = 0, while "%4" has
    // size 2 and is refused.
    if (i + 2 >= s.size()) return false;
    int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step skips the '%'.
    i += 2;
  }
  return true;
}

// A carriage return is dropped at the end only, which lets lines ending in CR LF be read.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// True only for string data with exactly one NUL, at the very end. ParseData adds that one NUL
// back, so a string without it or with an inner one would not survive the "sz:" form and is
// written as hex instead.
bool IsPlainString(const RegValue& v) {
  if (v.type != kRegSz && v.type != kRegExpandSz) return false;
  return !v.data.empty() && v.data.back() == '\0' && v.data.find('\0') == v.data.size() - 1;
}

std::string FormatData(const RegValue& v) {
  if (IsPlainString(v))
    return (v.type == kRegSz ? "sz:" : "expand:") +
           EscapeData(std::string_view(v.data).substr(0, v.data.size() - 1));
  // A DWORD of another length falls through to the hex form, which keeps its type and exact bytes:
  // two bytes 1 and 2 give "hex(4):0102".
  if (v.type == kRegDword && v.data.size() == 4) {
    uint32_t d;
    // Copies the bytes in the machine's own order, as ParseData does in the other direction.
    std::memcpy(&d, v.data.data(), 4);
    return "dword:" + std::to_string(d);
  }
  // All bytes are kept, the closing NULs included, since the reader adds none for this kind.
  if (v.type == kRegMultiSz) return "multi:" + EscapeData(v.data);
  std::string out = "hex(" + std::to_string(v.type) + "):";
  for (unsigned char c : v.data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Takes decimal, 0x-hex and leading-zero octal, because the base is 0: "0x10" is 16 and "010" is
// 8. The sign check is needed since strtoull accepts "-1" and wraps it.
bool ParseUint32(std::string_view s, uint32_t* out) {
  std::string t(s);
  if (t.empty() || t[0] == '-' || t[0] == '+' || t[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(t.c_str(), &end, 0);
  // Refuses overflow, trailing characters and numbers that need more than 32 bits.
  if (errno || *end || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Inverse of FormatData. On false, `v` may already be partly filled, so the caller must not keep
// it.
bool ParseData(std::string_view text, RegValue* v) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view kind = text.substr(0, colon);
  std::string bodyText = Trim(text.substr(colon + 1));  // edge blanks of data are written as %20
  std::string_view body = bodyText;
  if (kind == "sz" || kind == "expand") {
    v->type = kind == "sz" ? kRegSz : kRegExpandSz;
    if (!Unescape(body, &v->data)) return false;
    // The text form leaves the closing NUL out; an empty "sz:" therefore becomes one NUL byte, not
    // empty data.
    v->data += '\0';
    return true;
  }
  if (kind == "multi") {
    v->type = kRegMultiSz;
    return Unescape(body, &v->data);
  }
  if (kind == "dword") {
    uint32_t d;
    if (!ParseUint32(body, &d)) return false;
    v->type = kRegDword;
    v->data.assign(reinterpret_cast<const char*>(&d), 4);
    return true;
  }
  // The size test demands at least one character between the brackets: "hex(3)" has 6 characters
  // and yields the one at place 4, while "hex()" has 5 and is refused.
  if (kind.substr(0, 4) == "hex(" && kind.size() > 5 && kind.back() == ')') {
    if (!ParseUint32(kind.substr(4, kind.size() - 5), &v->type)) return false;
    // An odd digit count would leave half a byte and make the loop below read past the end.
    if (body.size() % 2) return false;
    v->data.clear();
    for (size_t i = 0; i < body.size(); i += 2) {
      int hi = HexDigit(body[i]), lo = HexDigit(body[i + 1]);
      if (hi < 0 || lo < 0) return false;
      v->data += static_cast<char>(hi * 16 + lo);
    }
    return true;
  }
  return false;
}

// Writes a key before its subkeys, each under its full path. A key without values still gets its
// header line, which is what makes it exist after reading. The root has no header, so only its
// subkeys are written.
void FormatNode(const RegNode& node, const std::string& path, std::string& out) {
  if (!path.empty()) {
    out += "\n[" + path + "]\n";
    for (const RegValue& v : node.values) out += EscapeName(v.name) + "=" + FormatData(v) + "\n";
  }
  for (const RegNode& k : node.keys)
    FormatNode(k, path.empty() ? EscapeName(k.name) : path + "\\" + EscapeName(k.name), out);
}

// --- file lock --------------------------------------------------------------

class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    // The lock is on a file of its own because Update replaces the settings file by rename; a lock
    // on that file would stay with the old inode.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // Waits without a time limit, and starts over when a signal interrupts the wait. flock belongs
    // to the open file, so a second FileLock on the same path blocks even within one process: a
    // change callback must not call Update on the same store.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Must be checked after construction, as a failure to open or lock is reported only here.
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result is never empty for
// these forms.
std::string Folder(const std::string& path) {
  size_t p = path.rfind('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

// Creates a folder and the folders above it (mode 0700 for new ones).
bool MakeFolders(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // "/" and "." are their own parents and end the recursion.
  if (dir != "/" && dir != ".") {
    std::string up = Folder(dir);
    if (up != dir && !MakeFolders(up)) return false;
  }
  // EEXIST counts as success because another process may create the folder between the stat and
  // this call.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// write may take only part of the data, so the loop goes on from what was accepted. On false errno
// is that of the failed write.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Folding maps one byte to one byte, so names of different length can't be equal.
bool RegNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// --- tree -----------------------------------------------------------------

RegNode* RegNode::Find(std::string_view path) {
  // The const_cast is valid because this overload is called only on a tree that is not const. The
  // pointer found is good until a key vector on its path grows or shrinks.
  return const_cast<RegNode*>(static_cast<const RegNode*>(this)->Find(path));
}

const RegNode* RegNode::Find(std::string_view path) const {
  if (path.empty()) return this;
  std::string_view rest;
  std::string_view first = FirstName(path, &rest);
  // A path made of separators alone names this key, like the empty path.
  if (first.empty()) return this;
  for (const RegNode& k : keys)
    if (RegNameEqual(k.name, first)) return k.Find(rest);
  return nullptr;
}

RegNode& RegNode::Make(std::string_view path) {
  if (path.empty()) return *this;
  std::string_view rest;
  std::string_view first = FirstName(path, &rest);
  if (first.empty()) return *this;
  for (RegNode& k : keys)
    if (RegNameEqual(k.name, first)) return k.Make(rest);
  // Growing the vector may move the sibling keys, so pointers and references to them from earlier
  // Find or Make calls must not be used afterwards.
  keys.push_back(RegNode{std::string(first), {}, {}});
  return keys.back().Make(rest);
}

// The key itself can't be removed, so a path without a name gives false.
bool RegNode::Remove(std::string_view path) {
  std::string_view rest;
  std::string_view first = FirstName(path, &rest);
  if (first.empty()) return false;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!RegNameEqual(keys[i].name, first)) continue;
    // Only the last name of the path is erased; the keys above it stay even when left empty.
    if (!rest.empty()) return keys[i].Remove(rest);
    keys.erase(keys.begin() + static_cast<ptrdiff_t>(i));
    return true;
  }
  return false;
}

// The pointer goes into the value vector and ends with the next insertion or removal.
RegValue* RegNode::Value(std::string_view name) {
  for (RegValue& v : values)
    if (RegNameEqual(v.name, name)) return &v;
  return nullptr;
}

const RegValue* RegNode::Value(std::string_view name) const {
  for (const RegValue& v : values)
    if (RegNameEqual(v.name, name)) return &v;
  return nullptr;
}

void RegNode::Set(std::string_view name, uint32_t type, std::string data) {
  if (RegValue* v = Value(name)) {
    v->type = type;
    v->data = std::move(data);
    return;
  }
  values.push_back(RegValue{std::string(name), type, std::move(data)});
}

// Builds the name index once, so many values cost one pass instead of a search of the whole key
// for each. Values are appended or overwritten in place while the index is in use, so its places
// stay right.
void RegNode::Apply(std::vector<RegValue> set, const std::vector<std::string>& unset) {
  NameIndex at = IndexOf(values);
  for (RegValue& v : set) {
    // The size is taken before the append, so it is the place the new value will get. A second
    // value of that name in `set` then finds this entry and overwrites it.
    auto [it, fresh] = at.try_emplace(Folded(v.name), values.size());
    if (fresh) {
      values.push_back(std::move(v));
    } else {
      values[it->second].type = v.type;
      values[it->second].data = std::move(v.data);
    }
  }
  if (unset.empty()) return;
  std::vector<bool> drop(values.size());
  for (const std::string& name : unset)
    if (auto it = at.find(Folded(name)); it != at.end()) drop[it->second] = true;
  size_t kept = 0;
  for (size_t i = 0; i < values.size(); ++i)
    if (!drop[i]) values[kept++] = std::move(values[i]);
  values.resize(kept);
}

bool RegNode::Unset(std::string_view name) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (RegNameEqual(values[i].name, name)) {
      values.erase(values.begin() + static_cast<ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

std::string RegFormat(const RegNode& root) {
  // The leading ';' makes the reader skip this line as a comment.
  std::string out = "; Tesmora settings: written by the program, keep the form when editing\n";
  FormatNode(root, "", out);
  return out;
}

namespace {

// Works line by line. A header line selects the key for the values that follow, and a header seen
// again selects the same key, so its values join the earlier ones.
bool ParseLines(std::string_view text, RegNode* root, std::string* error) {
  RegNode* current = nullptr;
  int lineNo = 0;
  auto fail = [&](const char* what) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + what;
    return false;
  };
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // The length test refuses "[]", which would name the root.
      if (line.back() != ']' || line.size() < 3) return fail("bad key line");
      std::string_view path = std::string_view(line).substr(1, line.size() - 2);
      std::string full;
      while (true) {
        size_t p = path.find('\\');
        std::string name;
        // The path is split first and each name decoded after, so an escaped '\' can't act as a
        // separator. A name that decodes to one holding '\' is refused, because Make would split
        // it again.
        if (!Unescape(Trim(path.substr(0, p)), &name) || name.empty() || name.find('\\') != std::string::npos)
          return fail("bad key name");
        if (!full.empty()) full += '\\';
        full += name;
        if (p == std::string_view::npos) break;
        path = path.substr(p + 1);
      }
      // This pointer is replaced at every header, before the Make of a later header could have
      // left it dangling while in use.
      current = &root->Make(full);
      continue;
    }
    if (!current) return fail("value outside a key");
    // The first '=' divides the line, since one within a name is written as %3d.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("no '=' in value line");
    std::string name;
    if (!Unescape(Trim(std::string_view(line).substr(0, eq)), &name)) return fail("bad value name");
    RegValue v;
    if (!ParseData(Trim(std::string_view(line).substr(eq + 1)), &v)) return fail("bad value data");
    v.name = std::move(name);
    // Appending without a search keeps a large key cheap to read; RegParse calls MergeNames once
    // for the whole tree.
    current->values.push_back(std::move(v));  // names made unique at the end
  }
  return true;
}

}  // namespace

bool RegParse(std::string_view text, RegNode* root, std::string* error) {
  // Names are merged even after a faulty line, so the part read so far has unique names too.
  bool ok = ParseLines(text, root, error);
  MergeNames(*root);
  return ok;
}

// --- store ----------------------------------------------------------------

namespace {

// What tells one state of the file from another.
struct FileId {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};

  static FileId Of(const struct stat& st) {
    return FileId{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  bool operator==(const FileId& o) const {
    // Two missing files are equal whatever their other fields hold. A replaced file shows by its
    // inode, one edited in place by its size or time.
    if (exists != o.exists) return false;
    return !exists || (dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                       mtime.tv_nsec == o.mtime.tv_nsec);
  }
};

// Reads and parses the file; a missing file is an empty tree.
int ReadTree(const std::string& path, RegNode* root, FileId* id, std::string* error) {
  *root = RegNode{};
  *id = FileId{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is success with exists = false, so Current can cache the empty tree as well.
    if (errno == ENOENT) return kRegOk;
    if (error) *error = SysError("can't open", path);
    return kRegCantRead;
  }
  struct stat st;
  // The identity is taken from the open descriptor and before reading. If the file is written to
  // meanwhile, the older time is recorded, and the next comparison can tell that the tree is out
  // of date.
  if (::fstat(fd, &st) == 0) *id = FileId::Of(st);
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is made before close, which might change errno.
      if (error) *error = SysError("can't read", path);
      ::close(fd);
      return kRegCantRead;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::string why;
  if (!RegParse(text, root, &why)) {
    if (error) *error = path + ", " + why;
    return kRegBadDb;
  }
  return kRegOk;
}

// The file's identity now; `ok` false when it cannot be told.
bool StatFile(const std::string& path, FileId* id) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    *id = FileId::Of(st);
    return true;
  }
  *id = FileId{};
  // A missing file is a known state; any other stat error means the state can't be told and the
  // cache can't be used.
  return errno == ENOENT;
}

}  // namespace

// A parsed file with the values of every key indexed by folded name.
struct SettingsStore::Tree {
  RegNode root;
  // Keyed by node address, so the tree must neither be copied nor edited once indexed. It is
  // shared as const for that reason, and the root is moved into its final place before Index runs.
  std::unordered_map<const RegNode*, NameIndex> index;

  explicit Tree(RegNode r) : root(std::move(r)) { Index(root); }
  void Index(const RegNode& node) {
    if (!node.values.empty()) index.emplace(&node, IndexOf(node.values));
    for (const RegNode& k : node.keys) Index(k);
  }
  const RegValue* Value(const RegNode& node, std::string_view name) const {
    auto it = index.find(&node);
    // Keys without values have no entry, so this covers them as well.
    if (it == index.end()) return nullptr;
    auto at = it->second.find(Folded(name));
    return at == it->second.end() ? nullptr : &node.values[at->second];
  }
};

// `id` and `tree` belong together and are read and replaced under the mutex. Copies of a store
// share one cache through the shared pointer.
struct SettingsStore::Cache {
  std::mutex mutex;
  FileId id;
  std::shared_ptr<const Tree> tree;

  void Keep(const FileId& of, std::shared_ptr<const Tree> t) {
    std::lock_guard<std::mutex> g(mutex);
    id = of;
    tree = std::move(t);
  }
};

// Nothing is read here; the first operation loads the file.
SettingsStore::SettingsStore(std::string path) : path_(std::move(path)), cache_(std::make_shared<Cache>()) {}

std::string SettingsStore::DefaultPath() {
  const char* env = std::getenv("TESMORA_REGISTRY");
  // A variable that is set but empty counts as unset, as for HOME below.
  if (env && *env) return env;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    passwd pw, *found = nullptr;
    char buf[4096];
    // The entry found points into `buf`, so the folder is copied into `home` before the buffer
    // goes out of scope.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found) home = found->pw_dir;
  }
  if (home.empty()) home = ".";
  return home + "/.config/tesmora/registry.ini";
}

std::string SettingsStore::KeyPath() const { return Folder(path_) + "/machine.key"; }

// Returns the cached tree or a freshly parsed one; null means failure, with the code in `rc`.
// Callers hold a shared pointer, so their tree lives on when another thread replaces the cached
// one.
std::shared_ptr<const SettingsStore::Tree> SettingsStore::Current(int* rc, std::string* error) const {
  FileId now;
  const bool known = StatFile(path_, &now);
  if (known && cache_) {
    std::lock_guard<std::mutex> g(cache_->mutex);
    if (cache_->tree && cache_->id == now) {
      *rc = kRegOk;
      return cache_->tree;
    }
  }
  // Parsing is done without the mutex. Two threads may both parse, and whichever stores last wins;
  // each tree is stored with its own identity, so an older one is noticed at the next call.
  RegNode root;
  FileId id;
  *rc = ReadTree(path_, &root, &id, error);
  // A partly parsed tree is dropped here and never reaches the cache.
  if (*rc != kRegOk) return nullptr;
  auto tree = std::make_shared<const Tree>(std::move(root));
  if (cache_) cache_->Keep(id, tree);
  return tree;
}

int SettingsStore::Load(RegNode* root, std::string* error) const {
  int rc = kRegOk;
  std::shared_ptr<const Tree> tree = Current(&rc, error);
  *root = tree ? tree->root : RegNode{};
  return rc;
}

// The order matters: lock, read, change, write, rename, refresh the cache. The lock is held until
// return, so no other Update can slip in between the read and the rename.
int SettingsStore::Update(const Change& change, std::string* error) {
  std::string dir = Folder(path_);
  if (!MakeFolders(dir)) {
    if (error) *error = SysError("can't create folder", dir);
    return kRegCantWrite;
  }
  FileLock lock(path_ + ".lock");
  if (!lock.ok()) {
    if (error) *error = SysError("can't lock", path_);
    return kRegCantWrite;
  }
  // Under the lock the file itself is read: what another process wrote a
  // moment ago must not be lost.
  RegNode root;
  FileId id;
  // A file that can't be read or parsed stops the update here, so it is not overwritten with a
  // partial tree.
  if (int rc = ReadTree(path_, &root, &id, error)) return rc;
  bool changed = false;
  if (int rc = change(root, changed)) return rc;
  // Without `changed` the file is left untouched, even if the callback edited the tree.
  if (!changed) return kRegOk;

  // The temporary file lies in the same folder, since rename can replace a file in one step only
  // within one file system.
  std::string tmp = path_ + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = SysError("can't create", tmp);
    return kRegCantWrite;
  }
  // The data is flushed before the rename, so that after a crash the name does not refer to a file
  // whose content was never stored.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, RegFormat(root)) && ::fsync(fd) == 0;
  // close can report a late write error, which must stop the rename too.
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    if (error) *error = SysError("can't write", path_);
    ::unlink(tmp.c_str());
    return kRegCantWrite;
  }
  // The tree just written is the file's content until it changes again.
  if (cache_ && StatFile(path_, &id) && id.exists) {
    // What was written may differ from the tree in names made unique.
    MergeNames(root);
    // The new identity is taken while the lock is still held. The root is moved away here, so
    // nothing below may use it.
    cache_->Keep(id, std::make_shared<const Tree>(std::move(root)));
  }
  return kRegOk;
}

// Gives false also when the file can't be read or parsed.
bool SettingsStore::KeyExists(std::string_view key) const {
  int rc = kRegOk;
  std::shared_ptr<const Tree> tree = Current(&rc, nullptr);
  return tree && tree->root.Find(key) != nullptr;
}

int SettingsStore::CreateKey(std::string_view key) {
  if (key.empty()) return kRegInvalidParameter;
  return Update([&](RegNode& root, bool& changed) {
    // Looking first avoids rewriting the file for a key that already exists.
    if (!root.Find(key)) {
      root.Make(key);
      changed = true;
    }
    return kRegOk;
  });
}

int SettingsStore::DeleteKey(std::string_view key) {
  if (key.empty()) return kRegInvalidParameter;
  return Update([&](RegNode& root, bool& changed) {
    // A result other than kRegOk makes Update return it before anything is written.
    if (!root.Remove(key)) return kRegNotFound;
    changed = true;
    return kRegOk;
  });
}

// `out` is changed only on success. An absent key and an absent value give the same code.
int SettingsStore::GetValue(std::string_view key, std::string_view name, RegValue* out) const {
  int rc = kRegOk;
  std::shared_ptr<const Tree> tree = Current(&rc, nullptr);
  if (!tree) return rc;
  const RegNode* node = tree->root.Find(key);
  const RegValue* v = node ? tree->Value(*node, name) : nullptr;
  if (!v) return kRegNotFound;
  *out = *v;
  return kRegOk;
}

// The key must already exist; unlike CreateKey, this makes none. The file is rewritten even when
// the new data equals the old.
int SettingsStore::SetValue(std::string_view key, std::string_view name, uint32_t type,
                            std::string_view data) {
  return Update([&](RegNode& root, bool& changed) {
    RegNode* node = root.Find(key);
    if (!node) return kRegNotFound;
    node->Set(name, type, std::string(data));
    changed = true;
    return kRegOk;
  });
}

// An absent key and an absent value both give kRegNotFound and leave the file alone.
int SettingsStore::DeleteValue(std::string_view key, std::string_view name) {
  return Update([&](RegNode& root, bool& changed) {
    RegNode* node = root.Find(key);
    if (!node || !node->Unset(name)) return kRegNotFound;
    changed = true;
    return kRegOk;
  });
}

// Lists the direct subkeys only, by name and not by path. On failure `names` keeps its former
// content.
int SettingsStore::EnumKeys(std::string_view key, std::vector<std::string>* names) const {
  int rc = kRegOk;
  std::shared_ptr<const Tree> tree = Current(&rc, nullptr);
  if (!tree) return rc;
  const RegNode* node = tree->root.Find(key);
  if (!node) return kRegNotFound;
  names->clear();
  for (const RegNode& k : node->keys) names->push_back(k.name);
  return kRegOk;
}

// Hands out copies, so the caller may keep or edit them without touching the shared tree.
int SettingsStore::EnumValues(std::string_view key, std::vector<RegValue>* values) const {
  int rc = kRegOk;
  std::shared_ptr<const Tree> tree = Current(&rc, nullptr);
  if (!tree) return rc;
  const RegNode* node = tree->root.Find(key);
  if (!node) return kRegNotFound;
  *values = node->values;
  return kRegOk;
}

}  // namespace ts
