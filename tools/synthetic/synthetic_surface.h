// Deterministic synthetic surface scans with known roughness, for the tool,
// the tests and the benchmarks. Lengths are millimetres throughout.
//
// A surface is sampled on a lattice of `spacing` over sizeX x sizeY, each
// sample moved laterally by a random jitter, and given the height
//
//   z = waviness + sinusoidal roughness + random roughness + noise
//
// The finished surface is then tilted (a rigid rotation, so roughness is
// unchanged) and shifted by `offset`. Points in holes or outside the ragged
// outline are left out. The same settings always give the same points, on every
// platform: all randomness comes from std::mt19937 with our own conversions.
#ifndef KELVORA_SYNTHETIC_SURFACE_H
#define KELVORA_SYNTHETIC_SURFACE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace synthetic {

struct Hole {
  double centreX = 0.0;  // mm, in lattice coordinates (0 .. sizeX)
  double centreY = 0.0;  // mm
  double radius = 0.0;   // mm
};

struct SurfaceRecipe {
  double sizeX = 10.0;    // mm
  double sizeY = 10.0;    // mm
  double spacing = 0.1;   // mm between lattice points
  double jitter = 0.0;    // lateral scatter, as a fraction of spacing (0 .. 0.5)

  double tiltAboutY = 0.0;  // degrees: the surface rises along x
  double tiltAboutX = 0.0;  // degrees: the surface rises along y
  std::array<double, 3> offset{{0.0, 0.0, 0.0}};  // mm, added last

  // Form deviation: A sin(2 pi x / L) cos(2 pi y / L).
  double wavinessAmplitude = 0.0;    // mm
  double wavinessWavelength = 20.0;  // mm

  // Roughness as a sinusoid along x: A sin(2 pi x / L).
  double sineAmplitude = 0.0;    // mm
  double sineWavelength = 1.0;   // mm

  // Random roughness: a sum of plane waves of random direction and phase, with
  // wavelengths spread log-uniformly over [min, max]; its RMS over a large area
  // is `randomRms`.
  double randomRms = 0.0;             // mm
  double randomWavelengthMin = 1.0;   // mm
  double randomWavelengthMax = 4.0;   // mm
  int randomWaves = 64;

  double noiseRms = 0.0;  // mm, independent Gaussian height noise per point

  // Each edge is pulled inwards by up to this much, varying along the edge.
  double outlineDepth = 0.0;  // mm, 0 keeps a straight rectangle
  std::vector<Hole> holes;

  std::uint32_t seed = 1;
};

// Points as x, y, z interleaved, in millimetres.
std::vector<double> generateSurface(const SurfaceRecipe& recipe);

inline std::size_t pointCount(const std::vector<double>& points) { return points.size() / 3; }

// A flat surface carrying only the sinusoid, over whole periods when the size
// is a multiple of the wavelength.
SurfaceRecipe sinusoidSurface(double amplitude, double wavelength, double size = 10.0,
                            double spacing = 0.1);

// The sinusoid's values over whole periods, in the unit of amplitude. On the
// lattice Sq is exact; Sa approaches 2A/pi as the samples per period grow (it
// is 0.8 % lower at 20 samples per period).
double sinusoidSa(double amplitude);  // 2A / pi
double sinusoidSq(double amplitude);  // A / sqrt(2)

// A cast-like scan: tilted, wavy, random roughness of about 12 um RMS at
// wavelengths inside the usual 0.8 .. 8 mm band, scanner noise, a ragged
// outline and two holes. About 40 mm x 30 mm at 0.1 mm by default.
SurfaceRecipe castLikeSurface(double sizeX = 40.0, double sizeY = 30.0, double spacing = 0.1);

}  // namespace synthetic

#endif
