// Export sessions of ACTION 10: a session selects its parameters once and
// reads their stored values straight from the block store, one volume per
// call; the caller continues it with the session id of each unfinished
// volume. Sessions live in a per-process list and are dropped after 120 s
// without use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "xml/TesmoraXML.h"

class quvdb;

// One parameter of a session and the values read for it in this call.
struct _roadline {
  uint32_t oid = 0;
  uint32_t memInd = 0;
  std::vector<xmlv::trend> values;
};

// One export session.
struct _road {
  _road* next = nullptr;
  uint32_t created = 0;
  uint32_t id = 0;
  uint32_t lastUse = 0;
  int inUse = 0;  // calls reading it now; never swept while non-zero
  std::unique_ptr<tesmora> db;  // the data database, closed once every line was read
  uint32_t limit = 0;           // values per volume, 0 no limit
  uint32_t from = 0, to = 0;
  uint32_t promised = 0;  // every value before it was posted before the first read
  uint32_t cursor = 0;    // start of the next block to read
  uint32_t lastTime = 0;  // last stored time of the current line
  int line = -1;
  std::unique_ptr<quvdb> store;
  std::vector<xmlv::trend> block;  // values of the loaded block in its range
  size_t index = 0;  // next value of the block
  bool loaded = false;
  zelxml* out = nullptr;  // this call's answer and log, for read errors
  xmlNodePtr log = nullptr;
  std::vector<_roadline> lines;

  _road();
  ~_road();
};

// Idle seconds after which a session is dropped.
constexpr uint32_t kRoadIdle = 120;

namespace roadlist {
// A new session with its id and creation time (not yet listed).
std::unique_ptr<_road> Create();
// Lists the session, marked in use by the caller; its last use is now.
_road* Add(std::unique_ptr<_road> r);
// The listed session of a "%u:%u" id, marked in use; NULL when unknown.
// Throws TsError when another call reads it.
_road* Find(const char* sesid);
// Ends a call's use of a session; its last use is now.
void Release(_road* r);
// Sets the range and rewinds to before the first line; binds the block store.
void Prepare(_road* r, uint32_t from, uint32_t to);
// Frees the values of every line.
void Reset(_road* r);
// Appends the next value to its line and returns the line; NULL when every
// line was read.
_roadline* Fetch(_road* r, XmlCallback cb, void* context);
// Drops the sessions unused for more than 120 seconds.
void CheckActivity();
// Sessions listed now.
size_t Count();
}  // namespace roadlist

// ACTION 10: one volume of an export session; 1, or -1 after an error.
int XmlDataExport2(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context);
