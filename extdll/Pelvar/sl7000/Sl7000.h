// The SL7000 readers beyond the single object reads: the logbook and its
// event file, the clock setting, the billing sets, the load profiles and
// the grouped registers; the tables they read by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One logbook event code and its text.
struct LBEventRow {
  uint32_t code;
  const char* text;
};
constexpr int kLBEvents = 65;
extern const LBEventRow LBEvent[kLBEvents];
// The text of an event type ("неизвестное событие №%d" beyond the table).
std::string LBEventText(int type);

// One register group of the meter: its logical name, group text and an
// optional name.
struct GrpSL7000Row {
  unsigned char obis[6];
  const char* group;  // nullptr ends the table
  const char* name;
};
extern const GrpSL7000Row GrpSL7000[];

// The event objects of the NIK meters read in place of the logbook (the
// first kNikEvRead of them).
constexpr int kNikEvRead = 7;
extern const unsigned char NikEv[8][6];

// The event file of a meter in `path`: "<path>LogBook_<serial>.txt", the
// serial reduced to letters, digits, '_', '-' and single dots (none last) so
// that the file stays in the folder.
std::string LogBookFileName(const char* path, const char* serial);
