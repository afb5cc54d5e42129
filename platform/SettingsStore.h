// The settings store: a tree of keys holding typed values, kept in an
// INI-style text file. It stands in for the system registry: key paths are
// names joined by '\', names are compared ignoring case, values are strings,
// multi-strings, DWORDs or raw bytes.
//
// File form (one file per account, mode 0600, replaced atomically):
//   [SOFTWARE\Halvik GmbH\Tesmora0]
//   DataPath=sz:/srv/tesmora
//   Language=dword:0
//   Dependencies=multi:%00%00
//   Blob=hex(3):0a1b2c
// Bytes below 32, '%' and (in names) '=', '\' and ']' are written as %XX;
// other bytes, CP1251 letters included, stand as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ts {

// Value types, numbered as the registry numbers them.
enum : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
};

// Result codes, numbered as the registry's error codes.
enum : int {
  kRegOk = 0,
  kRegNotFound = 2,
  kRegInvalidParameter = 87,
  kRegMoreData = 234,
  kRegBadDb = 1009,
  kRegCantRead = 1012,
  kRegCantWrite = 1013,
};

// Compares two names ignoring case (ASCII and CP1251 letters).
bool RegNameEqual(std::string_view a, std::string_view b);

struct RegValue {
  std::string name;
  uint32_t type = kRegNone;
  std::string data;  // the value's bytes; a string keeps its NUL
};

// One key with its values and subkeys, in the order they were created.
struct RegNode {
  std::string name;
  std::vector<RegValue> values;
  std::vector<RegNode> keys;

  // Key below this one by path ("" is this key); nullptr when absent.
  RegNode* Find(std::string_view path);
  const RegNode* Find(std::string_view path) const;
  // Key below this one by path, created with the keys above it when absent.
  RegNode& Make(std::string_view path);
  // Removes the key at path with everything below it; false when absent.
  bool Remove(std::string_view path);

  RegValue* Value(std::string_view name);
  const RegValue* Value(std::string_view name) const;
  // Creates or replaces a value (an existing one keeps its place and name).
  void Set(std::string_view name, uint32_t type, std::string data);
  bool Unset(std::string_view name);
  // Many values set and removed in one pass over the key, as Set and Unset
  // one by one would (removals last).
  void Apply(std::vector<RegValue> set, const std::vector<std::string>& unset);
};

// The text form of a tree, and back. RegParse leaves `root` as far as it got
// and tells the faulty line in `error`; a value named twice in a key keeps
// the later one, in the place of the first.
std::string RegFormat(const RegNode& root);
bool RegParse(std::string_view text, RegNode* root, std::string* error);

// A store reads its file once and keeps the parsed tree, with its values
// indexed by name, until the file changes (another inode, size or
// modification time); a change under the store's lock always reads the file.
class SettingsStore {
 public:
  explicit SettingsStore(std::string path);

  // $TESMORA_REGISTRY, or else ~/.config/tesmora/registry.ini.
  static std::string DefaultPath();

  const std::string& path() const { return path_; }
  // The machine key that protects secrets of this store: "machine.key"
  // in the store's folder.
  std::string KeyPath() const;

  // Reads the whole tree (a copy); a missing file is an empty tree.
  int Load(RegNode* root, std::string* error = nullptr) const;

  // Read-modify-write under the store's file lock. `change` edits the tree and
  // returns a result code; when that is kRegOk and `changed` was set, the file
  // is replaced (temp file + rename, mode 0600). Returns the first failure.
  using Change = std::function<int(RegNode& root, bool& changed)>;
  int Update(const Change& change, std::string* error = nullptr);

  // Single operations, each one load or update.
  bool KeyExists(std::string_view key) const;
  int CreateKey(std::string_view key);
  int DeleteKey(std::string_view key);
  int GetValue(std::string_view key, std::string_view name, RegValue* out) const;
  int SetValue(std::string_view key, std::string_view name, uint32_t type, std::string_view data);
  int DeleteValue(std::string_view key, std::string_view name);
  int EnumKeys(std::string_view key, std::vector<std::string>* names) const;
  int EnumValues(std::string_view key, std::vector<RegValue>* values) const;

 private:
  struct Tree;
  struct Cache;
  // The tree as the file holds it now, read again only when it changed.
  std::shared_ptr<const Tree> Current(int* rc, std::string* error) const;

  std::string path_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace ts
