// Process-wide settings a host may change between calls, never during one.
#ifndef KELVORA_SETTINGS_H
#define KELVORA_SETTINGS_H

#include <string>

#include "kelvora/export.h"

// The optional intermediate files. Read once per call by the exported stages
// and the C entries when they set up where a run's files go, never by the
// numeric stages themselves.
extern KV_EXPORT bool saveClouds;       // write optional intermediate files
extern KV_EXPORT std::string dir;       // folder prefix of the optional meshes
extern KV_EXPORT std::string file;      // name prefix appended to dir
extern KV_EXPORT bool GageRR;           // results table: write the Gage R&R copy
extern KV_EXPORT std::string Operator;  // results table
extern KV_EXPORT std::string Casting;   // results table
extern KV_EXPORT std::string Run;       // results table
// Folder of the Gage R&R files; empty means the working directory.
extern KV_EXPORT std::string GageRRFolder;
// Microseconds of the exported stages' distance passes, added to atomically;
// the C entries keep their timing to themselves.
extern KV_EXPORT double parallelDistanceTime;

#endif
