// The opener, the session steps, the register reads and the set-time
// commands of the families not built yet: each answers -14.
#include "../Pelvar.h"

int PelvarDriver::OpenDev(_devdef*, char) { return SesErr(-14); }
int PelvarDriver::SessionStart(_devdef*, int) { return SesErr(-14); }
int PelvarDriver::StoredValues(_devdef*, int) { return SesErr(-14); }
int PelvarDriver::CurrentValues(_devdef*, int) { return SesErr(-14); }
int PelvarDriver::SetTime_SL7000(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::SetTime_LGZ(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::IEC1142SetTime(_devdef*, uint32_t) { return SesErr(-14); }
int PelvarDriver::IEC1142CorrTime(_devdef*, int) { return SesErr(-14); }
int PelvarDriver::ReadData(_devdef*, uint32_t, int, int) { return SesErr(-14); }
