// The records a driver plug-in hands to the kernel: text messages from its
// message ring and 14-byte value records. Little-endian, packed.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>

// Message types.
enum : uint32_t {
  MSG_ERROR = 0,
  MSG_WARNING = 1,
  MSG_INFO = 2,
  MSG_NOTE = 3,
  MSG_DEBUG = 4,  // dropped unless the driver flag DRV_DEBUG is set
  MSG_LOG = 5,
  MSG_KERNEL = 6,  // one key=value line for the kernel
  MSG_SESSION_OK = 100,  // "Session sucessful"
  MSG_SESSION_FAIL = 101,  // "Session unsucessful, ERR=%d"
  MSG_TRACE = 102,  // exchange trace "--> ..." / "<-- ..."
  MSG_VTRACE = 0x1000,  // added to a type: also to the link library's trace
};

constexpr int kMsgMaxText = 2045;  // characters of a message text
constexpr int kMsgHeader = 8;
constexpr int kMsgMaxRecord = kMsgMaxText + 10;  // record size = text length + 10
constexpr int kMsgBuffer = 2056;  // a buffer that holds any record

// One message: size = text length + 10, the text NUL-terminated.
struct _msgdef {
  uint32_t size;
  uint32_t type;
  char text[kMsgBuffer - kMsgHeader];
} __attribute__((packed));
static_assert(offsetof(_msgdef, size) == 0 && offsetof(_msgdef, type) == 4);
static_assert(offsetof(_msgdef, text) == 8 && sizeof(_msgdef) == kMsgBuffer);

// Kinds of value records.
enum : uint16_t {
  TREND_CUR = 2,  // current value, integer
  TREND_FLOAT = 0x40,  // flag: the value is an IEEE 754 float32
  TREND_CUR_FLOAT = TREND_CUR | TREND_FLOAT,
  TREND_ARC = 4,  // archive value, integer
};

// One value record.
struct trend {
  uint16_t kind;
  uint32_t oid;  // kernel object id
  uint32_t value;  // u32, or the bits of a float32 with TREND_FLOAT
  uint32_t time;  // seconds since 1970
} __attribute__((packed));
static_assert(sizeof(trend) == 14);
static_assert(offsetof(trend, oid) == 2 && offsetof(trend, value) == 6 && offsetof(trend, time) == 10);

// A float32 value as the number its shortest text reads: 0.10125f is
// 0.10125, not the widened 0.10125000029802322.
inline double FloatAsRead(float f) {
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text, f);
  double d = f;
  if (r.ec == std::errc()) std::from_chars(text, r.ptr, d);
  return d;
}
