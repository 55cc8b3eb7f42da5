// The mesh-variogram method: cloud preparation, normals, form meshes,
// point-to-form distances and the variograms of the distances. Lengths are in
// metres, like every length inside the library.
#ifndef KELVORA_VARIOGRAM_H
#define KELVORA_VARIOGRAM_H

#include <chrono>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "kelvora/export.h"
#include "kelvora/types.h"

// ---- Normals and cloud preparation ---------------------------------------


// ---- Global variogram and distance colouring -----------------------------


// ---- Remeshing and dense mesh --------------------------------------------


// ---- Point-to-mesh distances ---------------------------------------------


// ---- Local variogram and final assembly ----------------------------------


// ---- Gaussian grid form --------------------------------------------------


// ---- Global meshing stage and the method's driver ------------------------


#endif
