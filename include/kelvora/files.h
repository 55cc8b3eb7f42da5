// The file subsystem's exported stages: loading a scan, the file-driven
// entry and the results table.
#ifndef KELVORA_FILES_H
#define KELVORA_FILES_H

#include "kelvora/file_entry.h"
#include "kelvora/input_loading.h"
#include "kelvora/results_table.h"

#endif
