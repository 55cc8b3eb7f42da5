#ifndef KELVORA_SYNTHETIC_SURFACE_H
#define KELVORA_SYNTHETIC_SURFACE_H
#include <vector>
#endif
