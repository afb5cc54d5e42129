// The register reads, the set-time commands and the readers of
// the families not built yet: each answers -14.
#include "../Pelvar.h"
#include "../cosem/Cosem.h"

int PelvarDriver::ReadLP_A1140(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::ReadHist_A1140(_devdef*) { return SesErr(-14); }
int PelvarDriver::ElsterRegister(const ProgAnswer&) { return SesErr(-14); }
