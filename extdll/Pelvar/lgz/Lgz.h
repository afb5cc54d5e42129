// Landis+Gyr ZMD meters read by short name over DLMS: the register view
// (the meter's objects with scaler, unit, display code and IEC scalar), its
// capture lists, the short-name lists of the group reads and the register
// map file that keeps a view between sessions.
//
// PelvarDriver::ReadDlmsLGZ (ReadDlmsLGZ.cpp) asks for short names and
// turns the answers into readout lines in the data set; DlmsGroupLGZ
// (Group.cpp) drives it and hands the lines to LG_Data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "../Pelvar.h"

using uaview = PelvarPlc::uaview;
static_assert(sizeof(uaview) == 29);

namespace lgz {

// Capture-list capacities, end mark included.
constexpr size_t kHvCapacity = 64, kLpCapacity = 32, kEvCapacity = 32;
// The most view entries a meter's object list or a map file may hold.
constexpr size_t kViewMax = 4096;
// Attribute offsets from an object's base name.
constexpr uint16_t kValue = 8, kScalerUnit = 0x10, kDisplay = 0x48, kIecScalar = 0x68;

// The short-name lists of the group reads, each ended by 0.
extern const uint16_t IdZD1[];  // logical device name, clock properties, clock, counter, profile period
extern const uint16_t IdZUAView[];  // object list
extern const uint16_t IdCapt[];  // capture objects of the historical values and the load profile
extern const uint16_t IdLPBuff[];  // load-profile buffer
extern const uint16_t IdHistBuff[];  // historical-values buffer
extern const uint16_t IdEvStdCapt[];  // capture objects of the standard event log
extern const uint16_t IdEvStd[];  // standard event log

}  // namespace lgz

// The load profile from the read pointer `from` (no kernel jobs), walked
// day by day as the other families' walks (steps::DayWalk), each day read
// by DlmsGroupLGZ kind 10 (its windows from where the pointer stands in
// it, none asking more profile periods than their records fit one frame
// chain's answer; one whose answer did not fit files the records that came
// whole and goes on after them, or, none whole, is asked again halved; a
// window the bound cut is asked first by the next session): the step holds
// the line no longer than one frame chain, as the
// ZMD's job step, and asks no window once that passed; the pointer moves
// past each window read that was over as its day's read began, and past
// the day once it was over, so that a walk cut inside a day goes on with
// its next window in the next session. A day one of whose windows failed
// is set aside (from where the session began it) and the walk goes on;
// the kernel keeps it with the pointer and later sessions try it again.
int LgzProfileWalk(PelvarDriver* d, _devdef* dev, uint32_t from);
// The stored values of a ZMD without kernel jobs: the load profile's walk
// (LgzProfileWalk), then the standard event log after a walk that got
// through (days set aside or not: the session still ends -12 naming them),
// within the same bound; one the bound stopped or cut ends -12 "bound
// reached, 1 logbooks left" and is read next session.
int LgzStored(PelvarDriver* d, _devdef* dev, uint32_t from);

// The view entry with that short name, or the one whose logical name is
// those six bytes; nullptr when none.
uaview* FindView(PelvarPlc* p, unsigned short name);
uaview* FindView(PelvarPlc* p, const unsigned char* obis);
// The entry's readout name (its display code, or C.D.E of its OBIS code)
// and unit (the unit table's text, "k" before it and the value in
// thousands with the IEC scalar); any output may be nullptr. name needs 16
// bytes, unit 16.
void ResizeDLMS2IEC(const uaview* entry, double* value, char* unit, char* name);
// The first view entry whose readout code gives the MemInd: the id the
// readout parser publishes the code under (EDIS2Name), else the base-40 key
// of the code (CalcMemInd); nullptr none.
uaview* FindViewByMemInd(PelvarPlc* p, unsigned long memInd);
// A display code as it may enter readout lines and the map file: at most
// 15 characters without blanks, control characters and ( ) * # ! " =.
void CleanDisplay(const char* text, size_t n, char (&out)[16]);

// The register map file of the meter's serial and parameterization
// counter under the data path's Settings folder ("" without a data path):
// every character of the serial but letters, digits, '_', '-' and '.'
// becomes '_', and ".." cannot occur.
std::string MapFilePath(const char* serial, uint32_t counter);
// Loads the view and the capture lists of historical values and load
// profile from the file: true when it was usable. A view too large to
// allocate sets *oom; a number that does not fit its field is named in
// *bad ("SCALER='300'").
bool LoadMapFile(PelvarPlc* p, const std::string& path, bool* oom, std::string* bad);
// Writes the file anew (a temporary file renamed): true when written.
bool SaveMapFile(const PelvarPlc* p, const std::string& path);
