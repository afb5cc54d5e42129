// Placeholder until the settings reader lands.
#include "Settings.h"

extern "C" __attribute__((visibility("default"))) int LicenzNumb = 0;
char DataPathVal[260] = ".";
