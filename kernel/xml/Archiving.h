// ACTION 11: archiving of stored values to monthly files.
#pragma once

#include <cstdint>

#include "xml/TesmoraXML.h"

// The file pass of a job: files past a parameter's second retention period
// go to "Deleted" (and from there, three days after the move, away); files
// whose month lies inside the first period are imported back. 1, or -1
// when a file was left because it holds another meter's values (the reason
// goes to the callback).
int ArchivingXML(uint32_t base, XmlCallback cb, void* context);
// The values of one parameter older than its first retention period go
// into one file per month and out of the data database. 1, or -1 as
// ArchivingXML when a month's file holds another meter's values.
int Archiving(tesmora* db, cashcnf* par, uint32_t base, XmlCallback cb, void* context);
