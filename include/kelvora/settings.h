// Process-wide settings a host may change between calls, never during one.
#ifndef KELVORA_SETTINGS_H
#define KELVORA_SETTINGS_H

#include <string>

#include "kelvora/export.h"

extern KV_EXPORT bool saveClouds;       // write optional intermediate files
extern KV_EXPORT std::string dir;       // folder prefix of the optional files
extern KV_EXPORT std::string file;      // name prefix appended to dir
extern KV_EXPORT bool GageRR;           // results table: write the Gage R&R copy
extern KV_EXPORT std::string Operator;  // results table
extern KV_EXPORT std::string Casting;   // results table
extern KV_EXPORT std::string Run;       // results table
// Folder of the Gage R&R files; empty means the working directory.
extern KV_EXPORT std::string GageRRFolder;
extern KV_EXPORT double parallelDistanceTime;  // microseconds, added to atomically

#endif
