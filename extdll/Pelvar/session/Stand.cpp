// The register reads, the set-time commands and the readers of
// the families not built yet: each answers -14.
#include "../Pelvar.h"

int PelvarDriver::SetTime_SL7000(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::SetTime_LGZ(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::IEC1142SetTime(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::IEC1142CorrTime(_devdef*, int) { return SesErr(-14); }
int PelvarDriver::ReadData(_devdef*, uint32_t, int, int) { return SesErr(-14); }

int PelvarDriver::ReadDlms(_devdef*, const unsigned char*, int, int) { return SesErr(-14); }
int PelvarDriver::ReadDlms(_devdef*, int, int, int, int, int, int, int, int) { return SesErr(-14); }
int PelvarDriver::ReadNIK(_devdef*, const unsigned char*, int, int) { return SesErr(-14); }
int PelvarDriver::DlmsGroupLGZ(_devdef*, int, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadLP_Elvin(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadLP_ElvinNew(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadLP_ElvinPar(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::GetMultimeter(_devdef*) { return SesErr(-14); }
int PelvarDriver::ReadLP_LG(_devdef*, uint32_t, uint32_t, int) { return SesErr(-14); }
int PelvarDriver::ReadLP_SL7000(_devdef*, uint32_t, int) { return SesErr(-14); }
int PelvarDriver::ReadHist_SL7000(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadLogBook_SL7000(_devdef*) { return SesErr(-14); }
int PelvarDriver::QueryGrpSL7000(_devdef*) { return SesErr(-14); }
int PelvarDriver::ReadLP_A1140(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadHist_A1140(_devdef*) { return SesErr(-14); }
int PelvarDriver::ReadLoad(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::OE22Data(_devdef*, int, double) { return SesErr(-14); }
int PelvarDriver::OE22Bus(_devdef*, int, double) { return SesErr(-14); }
int PelvarDriver::OE22BusLP(_devdef*, int) { return SesErr(-14); }
int PelvarDriver::FlowData(_devdef*, int, double) { return SesErr(-14); }
int PelvarDriver::FlowDataLP(_devdef*, int) { return SesErr(-14); }
int PelvarDriver::IzodrData(_devdef*, int, double, int) { return SesErr(-14); }
int PelvarDriver::IzodrDataFFFF(_devdef*, int) { return SesErr(-14); }
int PelvarDriver::ReadMETCOM(_devdef*, const char*, uint32_t, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadPotokDN(_devdef*, int, int, uint32_t) { return SesErr(-14); }
int PelvarDriver::FindViewByMemInd(_devdef*, uint32_t) { return 0; }

// readout parsers of other families
int PelvarDriver::ReadApator(_devdef*) { return SesErr(-14); }
int PelvarDriver::ReadRSysNet(_devdef*, int) { return SesErr(-14); }
