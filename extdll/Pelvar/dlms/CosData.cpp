// The A-XDR data tree: decoding a meter's Data, encoding request
// parameters, printing for the debug log and scaling register values.
#include <cinttypes>
#include <cstring>
#include <new>

#include "../Pelvar.h"
#include "Dlms.h"

namespace {

// Element and Children call each other, and two bytes (a structure of one element) are enough to
// go a level deeper. The limit keeps short data from using up the stack. The outermost element has
// depth 0, so depth 32 is still decoded and 33 is refused.
constexpr int kMaxDepth = 32;

// The settings of one decoding, unchanged while it runs. The place in the data travels as pos:
// each method takes it and returns the position behind what it read, or nullptr on failure. last
// is inclusive, so after the final byte pos is last + 1 and Left gives 0.
struct Decoder {
  bool bigEndian;
  bool type51;
  const unsigned char* last;

  // Bytes from pos to the end of the data.
  size_t Left(const unsigned char* pos) const { return pos > last ? 0 : static_cast<size_t>(last - pos) + 1; }

  const unsigned char* Element(_COS_DATA* node, const unsigned char* pos, int depth) const;
  const unsigned char* Children(_COS_DATA* node, const unsigned char* pos, size_t count, int depth) const;
  const unsigned char* Results(_COS_DATA* node, const unsigned char* pos, int depth) const;
};

// Fixed sizes of the numbers by tag; 0 for the others.
int NumberSize(uint8_t tag) {
  switch (tag) {
    case COS_BOOLEAN: case COS_INT8: case COS_UINT8: case COS_ENUM: return 1;
    case COS_INT16: case COS_UINT16: return 2;
    case COS_INT32: case COS_UINT32: return 4;
    case COS_INT64: case COS_UINT64: return 8;
    // Element refuses a tag of size 0. COS_EXCODE is such a tag, so it enters a tree only through
    // Results.
    default: return 0;
  }
}

const unsigned char* Decoder::Children(_COS_DATA* node, const unsigned char* pos, size_t count, int depth) const {
  // A count may reach 65535, so the memory set aside in advance is capped; beyond 64 the vector
  // grows with the children really decoded.
  node->items.reserve(count < 64 ? count : 64);
  for (size_t i = 0; i < count; i++) {
    node->items.emplace_back();
    pos = Element(&node->items.back(), pos, depth + 1);
    if (!pos) {
      // The child that failed goes with everything below it, so the ones kept are complete. If the
      // third of three fails, two remain and value becomes 2.
      node->items.pop_back();
      node->value = static_cast<uint32_t>(node->items.size());
      return nullptr;
    }
  }
  return pos;
}

// Each entry starts with a choice byte: 1 puts an error code behind it, another value puts a data
// element there. 0C 02 00 11 05 01 03 becomes an array of two: the 8-bit number 5 and an error
// entry with code 3. The node is retagged as an array, so printing and encoding need no case of
// their own.
const unsigned char* Decoder::Results(_COS_DATA* node, const unsigned char* pos, int depth) const {
  node->tag = COS_ARRAY;
  if (Left(pos) < 1) return nullptr;
  const size_t count = *pos++;
  node->value = static_cast<uint32_t>(count);
  if (count > Left(pos)) return nullptr;
  node->items.reserve(count);
  for (size_t i = 0; i < count; i++) {
    if (Left(pos) < 1) break;
    _COS_DATA& child = node->items.emplace_back();
    // A single byte left has room for neither a code nor an element and is kept as an error entry
    // with value 0. This test must come first, since the branches below read behind pos.
    if (pos == last) {
      child.tag = COS_EXCODE;
      pos++;
    } else if (*pos == 1) {
      child.tag = COS_EXCODE;
      child.value = pos[1];
      pos += 2;
    } else {
      const unsigned char* next = Element(&child, pos + 1, depth + 1);
      if (!next) {
        node->items.pop_back();
        break;
      }
      pos = next;
    }
  }
  // Fewer entries than announced means the loop broke off, either at the end of the data or at an
  // undecodable element.
  if (node->items.size() != count) {
    node->value = static_cast<uint32_t>(node->items.size());
    return nullptr;
  }
  return pos;
}

const unsigned char* Decoder::Element(_COS_DATA* node, const unsigned char* pos, int depth) const {
  if (Left(pos) < 1 || depth > kMaxDepth) return nullptr;
  node->tag = *pos++;
  switch (node->tag) {
    case COS_NULL:
      return pos;
    case COS_ARRAY:
    case COS_STRUCTURE: {
      if (Left(pos) < 1) return nullptr;
      size_t count = *pos++;
      // For this type the count is a length in bytes: 02 03 AA BB CC gives an octet-string of
      // three bytes. It is taken before the long form is looked at, so 0x81 means 129 bytes here.
      if (type51) {
        if (Left(pos) < count) return nullptr;
        node->tag = COS_OCTETS;
        node->value = static_cast<uint32_t>(count);
        node->bytes.assign(reinterpret_cast<const char*>(pos), count);
        return pos + count;
      }
      // The long form: 82 01 00 is 256 elements. The count follows the device's byte order too, so
      // types 38 and 55 send the same number as 82 00 01.
      if (count == 0x81 || count == 0x82) {
        const int n = count == 0x81 ? 1 : 2;
        if (Left(pos) < static_cast<size_t>(n)) return nullptr;
        count = static_cast<size_t>(Reverse(bigEndian, pos, n));
        pos += n;
      }
      node->value = static_cast<uint32_t>(count);
      if (count > Left(pos)) return nullptr;  // each element takes a byte at least
      return Children(node, pos, count, depth);
    }
    case COS_RESULTS:
    case COS_RESULTS + 1:
      return Results(node, pos, depth);
    case COS_OCTETS:
    case COS_VISIBLE: {
      if (Left(pos) < 1) return nullptr;
      const size_t len = *pos++;
      if (Left(pos) < len) return nullptr;
      node->value = static_cast<uint32_t>(len);
      node->bytes.assign(reinterpret_cast<const char*>(pos), len);
      return pos + len;
    }
    case COS_BITSTRING: {
      if (Left(pos) < 1) return nullptr;
      const size_t bits = *pos++;
      // Rounded up to whole bytes: 12 bits take 2. value keeps the number of bits, since the bytes
      // alone don't tell how many of the last ones count.
      const size_t len = (bits + 7) / 8;
      if (Left(pos) < len) return nullptr;
      node->value = static_cast<uint32_t>(bits);
      node->bytes.assign(reinterpret_cast<const char*>(pos), len);
      return pos + len;
    }
    default: {
      const int n = NumberSize(node->tag);
      if (n == 0 || Left(pos) < static_cast<size_t>(n)) return nullptr;
      // The bits are stored without sign extension: an INT8 of FF is kept as 255, and GetVal and
      // CDPrint turn it into -1 by its tag.
      const uint64_t v = static_cast<uint64_t>(Reverse(bigEndian, pos, n));
      if (n == 8)
        node->value64 = v;
      else
        node->value = static_cast<uint32_t>(v);
      return pos + n;
    }
  }
}

}  // namespace

// The bytes 01 02 give 258 most significant first and 513 the other way round. Below 8 bytes the
// result is never negative; the caller applies the sign.
int64_t Reverse(int bigEndian, const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[bigEndian ? i : n - 1 - i];
  return static_cast<int64_t>(v);
}

const unsigned char* CosData(const _devdef* dev, _COS_DATA* node, const unsigned char* pos,
                             const unsigned char* last) {
  // Without a device or its settings the type is 0, which means most significant byte first and
  // ordinary arrays.
  const uint32_t type = dev && dev->plc ? dev->plc->type : 0;
  const Decoder d{type != 38 && type != 51 && type != 55, type == 51, last};
  try {
    // The node should be new or emptied with CosDataFree: children are appended to items, so those
    // of an earlier decoding would stay in front.
    return d.Element(node, pos, 0);
  } catch (const std::bad_alloc&) {
    // The caller gets the same nullptr as for bad data; only this message tells the two apart.
    DebugMsg("CosData() memory error");
    return nullptr;
  }
}

void CosDataFree(_COS_DATA* node) {
  if (!node) return;
  // Swapping with a temporary gives the memory back, which clear() need not do. The tag is left as
  // it was.
  std::vector<_COS_DATA>().swap(node->items);
  std::string().swap(node->bytes);
  node->value = 0;
  node->value64 = 0;
}

// ---- encoding

namespace {

bool Put(PelvarDriver* drv, unsigned b) { return drv->Send(static_cast<char>(b)) > 0; }

// A count in A-XDR's length form: one byte up to 127, else 0x81 or 0x82
// and the count most significant first.
bool PutCount(PelvarDriver* drv, size_t n) {
  // 200 goes out as 81 C8 and 300 as 82 01 2C. A count above 65535 is refused.
  if (n < 0x80) return Put(drv, static_cast<unsigned>(n));
  if (n <= 0xFF) return Put(drv, 0x81) && Put(drv, static_cast<unsigned>(n));
  if (n <= 0xFFFF) return Put(drv, 0x82) && Put(drv, static_cast<unsigned>(n >> 8)) && Put(drv, n & 0xFF);
  return false;
}

bool PutBytes(PelvarDriver* drv, const std::string& bytes, size_t n) {
  // Missing bytes go out as zeros, so a bit-string of 12 bits with only F0 stored is sent as F0 00
  // and keeps its announced length.
  for (size_t i = 0; i < n; i++)
    if (!Put(drv, i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0)) return false;
  return true;
}

// Numbers are written most significant byte first whatever the device. Lengths of arrays and
// strings come from items and bytes, not from value, so whoever builds a request need not fill
// value for them. A failure leaves the bytes written so far; SendCOSEM takes them back.
bool Encode(PelvarDriver* drv, const _COS_DATA* node) {
  if (!Put(drv, node->tag)) return false;
  switch (node->tag) {
    case COS_NULL:
      return true;
    case COS_ARRAY:
    case COS_STRUCTURE:
      if (!PutCount(drv, node->items.size())) return false;
      for (const _COS_DATA& c : node->items)
        if (!Encode(drv, &c)) return false;
      return true;
    case COS_BOOLEAN: case COS_INT8: case COS_UINT8: case COS_ENUM:
      return Put(drv, node->value & 0xFF);
    case COS_BITSTRING:
      // Here value does count, as the number of bits, and it has to fit one byte.
      return node->value <= 0xFF && Put(drv, node->value) && PutBytes(drv, node->bytes, (node->value + 7) / 8);
    case COS_INT32: case COS_UINT32:
      return Put(drv, node->value >> 24) && Put(drv, (node->value >> 16) & 0xFF) && Put(drv, (node->value >> 8) & 0xFF) &&
             Put(drv, node->value & 0xFF);
    case COS_OCTETS: case COS_VISIBLE:
      return node->bytes.size() <= 0xFF && Put(drv, static_cast<unsigned>(node->bytes.size())) &&
             PutBytes(drv, node->bytes, node->bytes.size());
    case COS_INT16: case COS_UINT16:
      return Put(drv, (node->value >> 8) & 0xFF) && Put(drv, node->value & 0xFF);
    default:
      drv->DLLMessage(MSG_INFO, "UNSUPPORTED DATA TYPE %d\n", node->tag);
      return true;
  }
}

}  // namespace

int SendCOSEM(PelvarDriver* drv, const _COS_DATA* node) {
  // Remembering the length lets a failed encoding be cut off without touching the request header
  // already in the buffer.
  const int before = drv->sendLen;
  if (!Encode(drv, node)) {
    drv->sendLen = before;
    return -10;
  }
  return drv->sendLen - before;
}

// ---- printing

void CDPrint(extdll* drv, int depth, const _COS_DATA* node) {
  static const char kBlanks[] = "                        ";  // 24
  const int indent = depth < 0 ? 0 : depth > 8 ? 24 : depth * 3;
  // The indentation is the tail of the blanks: depth 2 starts at character 18 and leaves 6.
  // Limiting the depth above keeps the pointer inside the array.
  const char* in = kBlanks + (sizeof kBlanks - 1 - static_cast<size_t>(indent));
  const unsigned v = node->value;
  switch (node->tag) {
    case COS_EXCODE: drv->DLLMessage(MSG_DEBUG, "%sEXCODE   %d\n", in, v & 0xFF); break;
    case COS_NULL: drv->DLLMessage(MSG_DEBUG, "%sNULL\n", in); break;
    case COS_ARRAY:
    case COS_STRUCTURE:
      drv->DLLMessage(MSG_DEBUG, node->tag == COS_ARRAY ? "%sARRAY [%d]\n" : "%sSTRUCTURE [%d]\n", in,
                      static_cast<int>(node->items.size()));
      for (const _COS_DATA& c : node->items) CDPrint(drv, depth + 1, &c);
      break;
    case COS_BOOLEAN: drv->DLLMessage(MSG_DEBUG, "%sBOOL     %d\n", in, v & 0xFF); break;
    case COS_BITSTRING: {
      std::string bits;
      // Bits are printed from the most significant down: 4 bits of A0 give "1;0;1;0;". The second
      // condition stops at the stored bytes if value announces more.
      for (unsigned i = 0; i < v && i / 8 < node->bytes.size(); i++) {
        bits += (static_cast<unsigned char>(node->bytes[i / 8]) >> (7 - i % 8)) & 1 ? '1' : '0';
        bits += ';';
      }
      drv->DLLMessage(MSG_DEBUG, "%sBITSTR   %s\n", in, bits.c_str());
      break;
    }
    case COS_INT32: drv->DLLMessage(MSG_DEBUG, "%sINTEGER  %d\n", in, static_cast<int32_t>(v)); break;
    case COS_UINT32: drv->DLLMessage(MSG_DEBUG, "%sDWORD    %u\n", in, v); break;
    case COS_OCTETS: {
      std::string text;
      char hex[8];
      // The comma expression formats the byte into hex first and then appends it. The unsigned
      // loop variable keeps bytes from 80 up at two digits.
      for (unsigned char c : node->bytes) text += (snprintf(hex, sizeof hex, " %02X ", c), hex);
      drv->DLLMessage(MSG_DEBUG, "%sBYTES    %s\n", in, text.c_str());
      break;
    }
    case COS_VISIBLE: drv->DLLMessage(MSG_DEBUG, "%sSTRING   '%s'\n", in, node->bytes.c_str()); break;
    case COS_INT8: drv->DLLMessage(MSG_DEBUG, "%sINT8     %d\n", in, static_cast<int8_t>(v)); break;
    case COS_INT16: drv->DLLMessage(MSG_DEBUG, "%sINT16    %d\n", in, static_cast<int16_t>(v)); break;
    case COS_UINT8: drv->DLLMessage(MSG_DEBUG, "%sBYTE     %02X\n", in, v & 0xFF); break;
    case COS_UINT16: drv->DLLMessage(MSG_DEBUG, "%sWORD     %u\n", in, v & 0xFFFF); break;
    case COS_INT64:
      drv->DLLMessage(MSG_DEBUG, "%sINTEGER64  %" PRId64 "\n", in, static_cast<int64_t>(node->value64));
      break;
    case COS_UINT64: drv->DLLMessage(MSG_DEBUG, "%sINTEGER64  %" PRIu64 "\n", in, node->value64); break;
    case COS_ENUM: drv->DLLMessage(MSG_DEBUG, "%sENUM     %02X\n", in, v & 0xFF); break;
    default: drv->DLLMessage(MSG_DEBUG, "%sUNSUPPORTED DATA TYPE %d\n", in, node->tag); break;
  }
}

// ---- values

double GetVal(const _COS_DATA* value, const _COS_DATA* scalerUnit) {
  // The tag decides how the stored bits are read. A 64-bit number beyond 2^53 may lose its last
  // digits in a double.
  double v;
  switch (value->tag) {
    case COS_INT32: v = static_cast<int32_t>(value->value); break;
    case COS_UINT32: v = value->value; break;
    case COS_INT8: v = static_cast<int8_t>(value->value); break;
    case COS_INT16: v = static_cast<int16_t>(value->value); break;
    case COS_UINT8: v = value->value & 0xFF; break;
    case COS_UINT16: v = value->value & 0xFFFF; break;
    case COS_INT64: v = static_cast<double>(static_cast<int64_t>(value->value64)); break;
    case COS_UINT64: v = static_cast<double>(value->value64); break;
    default: v = 0; break;
  }
  if (!scalerUnit) return v;
  if (scalerUnit->tag != COS_STRUCTURE || scalerUnit->items.size() != 2) return 0;
  // The scaler is a signed power of ten in the low byte: FE is -2, so 12345 becomes 123.45. At
  // most one of the two loops runs, and the unit in items[1] is not used.
  const int scaler = static_cast<int8_t>(scalerUnit->items[0].value);
  for (int i = 0; i < scaler; i++) v *= 10;
  for (int i = 0; i > scaler; i--) v /= 10;
  return v;
}
