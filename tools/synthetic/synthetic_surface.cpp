/*
 * Turns a recipe of sizes, wavelengths and amplitudes into a point cloud of x, y, z triples.
 * Generation first checks the recipe, then draws the plane waves and the four outline edges from
 * one random stream, and finally walks a lattice, using a second stream for the scatter of each
 * point. Each candidate is jittered, tested against outline and holes, given its height, rotated
 * and shifted. The order of random draws is part of the result, so reordering them changes the
 * output for a given seed. The remaining functions build ready-made recipes or give the expected
 * roughness values of a pure sinusoid.
 */
#include "synthetic/synthetic_surface.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace synthetic {
namespace {

constexpr double kPi = 3.14159265358979323846;

// std's distributions differ between standard libraries; these do not.
double uniform01(std::mt19937& rng) {
  // The half step keeps 0 out of the range: the smallest result is 0.5 / 2^32, about 1.2e-10, so
  // the logarithm in standardNormal stays finite.
  return (static_cast<double>(rng()) + 0.5) / 4294967296.0;  // open interval (0, 1)
}

double standardNormal(std::mt19937& rng) {  // Box-Muller, first of the pair
  // Two separate statements fix which draw becomes u1; inside one expression the order of the
  // calls would be unspecified.
  const double u1 = uniform01(rng);
  const double u2 = uniform01(rng);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

struct PlaneWave {
  double kx, ky, phase;
};

std::vector<PlaneWave> drawPlaneWaves(const SurfaceRecipe& recipe, std::mt19937& rng) {
  std::vector<PlaneWave> waves;
  const double logMin = std::log(recipe.randomWavelengthMin);
  const double logMax = std::log(recipe.randomWavelengthMax);
  for (int k = 0; k < recipe.randomWaves; ++k) {
    // Interpolating between logarithms spreads the waves evenly per octave: with limits 1 and 4, a
    // draw of 0.5 gives 2, not 2.5.
    const double wavelength = std::exp(logMin + (logMax - logMin) * uniform01(rng));
    // Half a circle is enough, because a cosine wave running the opposite way is the same wave
    // with its phase negated.
    const double direction = kPi * uniform01(rng);
    const double phase = 2.0 * kPi * uniform01(rng);
    const double wavenumber = 2.0 * kPi / wavelength;
    waves.push_back({wavenumber * std::cos(direction), wavenumber * std::sin(direction), phase});
  }
  return waves;
}

// How far one edge is pulled inwards at position t along it: two slow
// harmonics with random phases, between 0 and `depth`.
class RaggedEdge {
 public:
  RaggedEdge(double depth, double length, std::mt19937& rng)
      : depth_(depth),
        length_(length),
        phase1_(2.0 * kPi * uniform01(rng)),
        phase2_(2.0 * kPi * uniform01(rng)) {}

  double inset(double t) const {
    // The weights add up to 1, so wobble stays within -1 to 1 and the inset within 0 to depth_.
    const double wobble = 0.6 * std::sin(2.0 * kPi * 3.0 * t / length_ + phase1_) +
                          0.4 * std::sin(2.0 * kPi * 7.3 * t / length_ + phase2_);
    return depth_ * 0.5 * (1.0 + wobble);
  }

 private:
  // Members are initialised in this order, so phase1_ takes the earlier draw; swapping the two
  // declarations would change the outline.
  double depth_, length_, phase1_, phase2_;
};

void validate(const SurfaceRecipe& recipe) {
  const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (!positive(recipe.sizeX) || !positive(recipe.sizeY) || !positive(recipe.spacing)) {
    throw std::invalid_argument("synthetic surface: size and spacing must be positive");
  }
  if (!positive(recipe.wavinessWavelength) || !positive(recipe.sineWavelength) ||
      !positive(recipe.randomWavelengthMin) ||
      recipe.randomWavelengthMax < recipe.randomWavelengthMin || recipe.randomWaves < 0) {
    throw std::invalid_argument("synthetic surface: wavelengths must be positive");
  }
  // Written as a negated range test so that NaN is rejected too.
  if (!(recipe.jitter >= 0.0 && recipe.jitter <= 0.5)) {
    throw std::invalid_argument("synthetic surface: jitter must lie in [0, 0.5]");
  }
}

}  // namespace

std::vector<double> generateSurface(const SurfaceRecipe& recipe) {
  validate(recipe);
  // The surface and the per-point scatter draw from separate streams, so that
  // changing the noise leaves the surface itself alone.
  std::mt19937 surfaceRng(recipe.seed);
  std::mt19937 pointRng(recipe.seed ^ 0x9e3779b9u);

  const std::vector<PlaneWave> waves = drawPlaneWaves(recipe, surfaceRng);
  // A cosine of amplitude A has mean square A * A / 2, so N independent waves reach randomRms when
  // A = randomRms * sqrt(2 / N). For 64 waves and 0.012 that is about 0.0021 each. The empty case
  // avoids dividing by zero.
  const double waveAmplitude =
      waves.empty() ? 0.0 : recipe.randomRms * std::sqrt(2.0 / static_cast<double>(waves.size()));
  const RaggedEdge left(recipe.outlineDepth, recipe.sizeY, surfaceRng);
  const RaggedEdge right(recipe.outlineDepth, recipe.sizeY, surfaceRng);
  const RaggedEdge bottom(recipe.outlineDepth, recipe.sizeX, surfaceRng);
  const RaggedEdge top(recipe.outlineDepth, recipe.sizeX, surfaceRng);

  const auto height = [&](double x, double y) {
    double z = recipe.wavinessAmplitude * std::sin(2.0 * kPi * x / recipe.wavinessWavelength) *
               std::cos(2.0 * kPi * y / recipe.wavinessWavelength);
    z += recipe.sineAmplitude * std::sin(2.0 * kPi * x / recipe.sineWavelength);
    for (const PlaneWave& w : waves) z += waveAmplitude * std::cos(w.kx * x + w.ky * y + w.phase);
    return z;
  };
  const auto kept = [&](double x, double y) {
    if (recipe.outlineDepth > 0.0 &&
        (x < left.inset(y) || x > recipe.sizeX - right.inset(y) || y < bottom.inset(x) ||
         y > recipe.sizeY - top.inset(x))) {
      return false;
    }
    // Holes are tested at the jittered position before tilt and offset. The comparison is strict,
    // so a point exactly on the rim stays.
    return std::none_of(recipe.holes.begin(), recipe.holes.end(), [&](const Hole& h) {
      return (x - h.centreX) * (x - h.centreX) + (y - h.centreY) * (y - h.centreY) <
             h.radius * h.radius;
    });
  };

  const double a = recipe.tiltAboutY * kPi / 180.0;
  const double b = recipe.tiltAboutX * kPi / 180.0;
  const double cosA = std::cos(a), sinA = std::sin(a), cosB = std::cos(b), sinB = std::sin(b);

  // Lattice points at i * spacing, i < size / spacing: whole periods of any
  // wavelength that divides the size.
  const long nx = std::max(1L, std::lround(recipe.sizeX / recipe.spacing));
  // Rounding absorbs floating-point error in the quotient, and the lower limit of 1 leaves at
  // least one row. A size of 10 at spacing 0.1 gives 100 rows, the last at 9.9.
  const long ny = std::max(1L, std::lround(recipe.sizeY / recipe.spacing));
  std::vector<double> points;
  points.reserve(static_cast<std::size_t>(nx * ny) * 3);
  for (long j = 0; j < ny; ++j) {
    for (long i = 0; i < nx; ++i) {
      // Every lattice point draws the same numbers, kept or not.
      const double jx = (2.0 * uniform01(pointRng) - 1.0) * recipe.jitter * recipe.spacing;
      const double jy = (2.0 * uniform01(pointRng) - 1.0) * recipe.jitter * recipe.spacing;
      const double noise = standardNormal(pointRng) * recipe.noiseRms;
      const double x = static_cast<double>(i) * recipe.spacing + jx;
      const double y = static_cast<double>(j) * recipe.spacing + jy;
      // Skipping here is possible only because all draws for this point are done; height uses no
      // random numbers.
      if (!kept(x, y)) continue;
      const double z = height(x, y) + noise;

      const double x1 = x * cosA + z * sinA;  // rise along x
      const double z1 = -x * sinA + z * cosA;
      // Uses z1 from the first rotation, so the two turns cannot be swapped freely. Both pivot on
      // the lattice origin, not on the centre of the surface.
      const double y2 = y * cosB - z1 * sinB;  // rise along y
      const double z2 = y * sinB + z1 * cosB;
      points.push_back(x1 + recipe.offset[0]);
      points.push_back(y2 + recipe.offset[1]);
      points.push_back(z2 + recipe.offset[2]);
    }
  }
  return points;
}

SurfaceRecipe sinusoidSurface(double amplitude, double wavelength, double size, double spacing) {
  SurfaceRecipe recipe;
  recipe.sizeX = recipe.sizeY = size;
  recipe.spacing = spacing;
  recipe.sineAmplitude = amplitude;
  recipe.sineWavelength = wavelength;
  return recipe;
}

// The mean of |sin| over a period is 2 / pi, so amplitude 1 gives about 0.637.
double sinusoidSa(double amplitude) { return 2.0 * amplitude / kPi; }

double sinusoidSq(double amplitude) { return amplitude / std::sqrt(2.0); }

SurfaceRecipe castLikeSurface(double sizeX, double sizeY, double spacing) {
  const double shorter = std::min(sizeX, sizeY);
  SurfaceRecipe recipe;
  recipe.sizeX = sizeX;
  recipe.sizeY = sizeY;
  recipe.spacing = spacing;
  recipe.jitter = 0.3;
  recipe.tiltAboutY = 3.0;
  recipe.tiltAboutX = -1.5;
  recipe.offset = {{120.0, -35.0, 410.0}};  // somewhere in a scanner's field of view
  recipe.wavinessAmplitude = 0.15;
  recipe.wavinessWavelength = 25.0;
  recipe.randomRms = 0.012;
  recipe.randomWavelengthMin = 1.0;
  recipe.randomWavelengthMax = 5.0;
  recipe.randomWaves = 64;
  recipe.noiseRms = 0.004;
  // Outline and hole radii scale with the shorter side, while the wavelengths above stay fixed.
  // For 40 x 30 the depth is 1.5 and the radii are 1.8 and 1.2.
  recipe.outlineDepth = 0.05 * shorter;
  recipe.holes = {Hole{0.30 * sizeX, 0.35 * sizeY, 0.06 * shorter},
                Hole{0.72 * sizeX, 0.68 * sizeY, 0.04 * shorter}};
  recipe.seed = 7;
  return recipe;
}

}  // namespace synthetic
