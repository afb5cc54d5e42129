// The register reads, the set-time commands and the readers of
// the families not built yet: each answers -14.
#include "../Pelvar.h"
#include "../cosem/Cosem.h"

int PelvarDriver::SetTime_LGZ(_devdef*, uint32_t) { return SesErr(-14); }

int PelvarDriver::DlmsGroupLGZ(_devdef*, int, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadLP_A1140(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadHist_A1140(_devdef*) { return SesErr(-14); }
int PelvarDriver::FindViewByMemInd(_devdef*, uint32_t) { return 0; }
int PelvarDriver::ElsterRegister(const ProgAnswer&) { return SesErr(-14); }
