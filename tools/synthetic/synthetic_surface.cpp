#include "synthetic/synthetic_surface.h"
