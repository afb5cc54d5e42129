// DLMS/COSEM receiving: the texts of data-access results and the A-XDR data
// tree every DLMS reader decodes its answers into, prints, scales and
// encodes request parameters from. The HDLC frame reception and the
// assembly of xDLMS GET and SET responses are PelvarDriver's (WaitHDLC,
// WaitHDLC1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct _devdef;
class extdll;
class PelvarDriver;

// One row of the data-access result texts.
struct CosError {
  uint8_t code;
  const char* text;  // nullptr ends the table
};
extern const CosError COS_Error[];
// "[code] text", or "[code] undefined error code" for a code without a row.
std::string GetCOS_err(unsigned char code);

// A-XDR tags the tree holds.
enum : uint8_t {
  COS_NULL = 0,
  COS_ARRAY = 1,
  COS_STRUCTURE = 2,
  COS_BOOLEAN = 3,
  COS_BITSTRING = 4,
  COS_INT32 = 5,
  COS_UINT32 = 6,
  COS_OCTETS = 9,
  COS_VISIBLE = 10,
  COS_RESULTS = 12,  // a list of Get-Data-Results (also 13); decoded as an array
  COS_INT8 = 15,
  COS_INT16 = 16,
  COS_UINT8 = 17,
  COS_UINT16 = 18,
  COS_INT64 = 20,
  COS_UINT64 = 21,
  COS_ENUM = 22,
  COS_EXCODE = 255,  // an error entry of a result list: value is the access result
};

// One node of a decoded A-XDR Data element.
struct _COS_DATA {
  uint8_t tag = COS_NULL;
  // The value byte (boolean, 8-bit numbers, enum, error entry), the 16- or
  // 32-bit value as its bits, the element count of an array or structure,
  // the byte length of a string, the bit count of a bit-string.
  uint32_t value = 0;
  uint64_t value64 = 0;  // long64 and long64-unsigned, as their bits
  std::vector<_COS_DATA> items;  // array, structure: the children decoded
  // Octet-, visible- and bit-strings: the bytes (c_str() is terminated).
  std::string bytes;
};

// The n bytes at p as one number, most significant first when bigEndian,
// else least significant first; n = 0 gives 0 (n at most 8).
int64_t Reverse(int bigEndian, const unsigned char* p, int n);

// Decodes one element (its tag at pos) into node; last is the address of
// the last valid byte. The device chooses the byte order (types 38, 51 and
// 55 least significant first) and, for type 51, that arrays and structures
// are taken as octet-strings. The position behind the element, or nullptr
// when the data is not a decodable element: an unknown tag, an element not
// ending within the data, a count larger than the bytes left, nesting
// deeper than 32 levels, no memory. A failed node keeps the children it
// decoded (its value counts them).
const unsigned char* CosData(const _devdef* dev, _COS_DATA* node, const unsigned char* pos,
                             const unsigned char* last);
// Releases what the decoder hung below the node and empties it.
void CosDataFree(_COS_DATA* node);

// Appends the encoding of the node to the driver's send buffer: the bytes
// appended, or -10 when the buffer is full or a string is longer than 255
// bytes (the buffer is then as before). An unsupported tag is written bare
// and logged.
int SendCOSEM(PelvarDriver* drv, const _COS_DATA* node);

// The tree as debug messages, three blanks of indentation per depth.
void CDPrint(extdll* drv, int depth, const _COS_DATA* node);

// The number a node holds (integers only, 0 for others), scaled by a
// scaler_unit structure when one is given (0 when it is not a structure of
// two elements).
double GetVal(const _COS_DATA* value, const _COS_DATA* scalerUnit);
