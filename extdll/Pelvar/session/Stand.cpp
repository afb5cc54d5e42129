// The register reads, the set-time commands and the readers of
// the families not built yet: each answers -14.
#include "../Pelvar.h"
#include "../cosem/Cosem.h"

int PelvarDriver::SetTime_SL7000(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::SetTime_LGZ(_devdef*, uint32_t) { return SesErr(-14); }

// NikStart gets -14 from its first read, which is not positive, so it returns after its second
// read and goes no further.
int PelvarDriver::ReadNIK(_devdef*, const unsigned char*, int, int) { return SesErr(-14); }
int PelvarDriver::DlmsGroupLGZ(_devdef*, int, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadLP_Elvin(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadLP_ElvinNew(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadLP_ElvinPar(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::GetMultimeter(_devdef*) { return SesErr(-14); }
int PelvarDriver::ReadLP_SL7000(_devdef*, uint32_t, int) { return SesErr(-14); }
int PelvarDriver::ReadHist_SL7000(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadLogBook_SL7000(_devdef*) { return SesErr(-14); }
int PelvarDriver::QueryGrpSL7000(_devdef*) { return SesErr(-14); }
// CorrectorStart calls this for type 28 until it answers 1, three times at most; with -14 it makes
// all three calls and returns that code as the step's result.
int PelvarDriver::OE22Bus(_devdef*, int, double) { return SesErr(-14); }
int PelvarDriver::OE22BusLP(_devdef*, int) { return SesErr(-14); }
// Plain 0, as in ElvinModelCheck below: neither calls SesErr, so the session's error stays as it
// was.
int PelvarDriver::FindViewByMemInd(_devdef*, uint32_t) { return 0; }
int PelvarDriver::ElvinModelCheck(_devdef*, uint32_t) { return 0; }
int PelvarDriver::ElvinRegister(const ProgAnswer&) { return SesErr(-14); }
// A free function, not a member, so it sets the session error through the driver it is handed.
int ScanLogBook(PelvarDriver* d, _devdef*, _COS_DATA*) { return d->SesErr(-14); }

// OE-22 listings and hourly image
int PelvarDriver::OE22Listing(_devdef*, int, const unsigned char*, int, uint32_t) { return SesErr(-14); }
int PelvarDriver::OE22Hourly(_devdef*, const unsigned char*, int) { return SesErr(-14); }
