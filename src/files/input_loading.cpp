#include "kelvora/grid.h"
