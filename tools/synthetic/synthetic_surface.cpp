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
  return (static_cast<double>(rng()) + 0.5) / 4294967296.0;  // open interval (0, 1)
}

double standardNormal(std::mt19937& rng) {  // Box-Muller, first of the pair
  const double u1 = uniform01(rng);
  const double u2 = uniform01(rng);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

struct PlaneWave {
  double kx, ky, phase;
};

std::vector<PlaneWave> drawPlaneWaves(const SurfaceSpec& spec, std::mt19937& rng) {
  std::vector<PlaneWave> waves;
  const double logMin = std::log(spec.randomWavelengthMin);
  const double logMax = std::log(spec.randomWavelengthMax);
  for (int k = 0; k < spec.randomWaves; ++k) {
    const double wavelength = std::exp(logMin + (logMax - logMin) * uniform01(rng));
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
    const double wobble = 0.6 * std::sin(2.0 * kPi * 3.0 * t / length_ + phase1_) +
                          0.4 * std::sin(2.0 * kPi * 7.3 * t / length_ + phase2_);
    return depth_ * 0.5 * (1.0 + wobble);
  }

 private:
  double depth_, length_, phase1_, phase2_;
};

void validate(const SurfaceSpec& spec) {
  const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (!positive(spec.sizeX) || !positive(spec.sizeY) || !positive(spec.spacing)) {
    throw std::invalid_argument("synthetic surface: size and spacing must be positive");
  }
  if (!positive(spec.wavinessWavelength) || !positive(spec.sineWavelength) ||
      !positive(spec.randomWavelengthMin) ||
      spec.randomWavelengthMax < spec.randomWavelengthMin || spec.randomWaves < 0) {
    throw std::invalid_argument("synthetic surface: wavelengths must be positive");
  }
  if (!(spec.jitter >= 0.0 && spec.jitter <= 0.5)) {
    throw std::invalid_argument("synthetic surface: jitter must lie in [0, 0.5]");
  }
}

}  // namespace

std::vector<double> generateSurface(const SurfaceSpec& spec) {
  validate(spec);
  // The surface and the per-point scatter draw from separate streams, so that
  // changing the noise leaves the surface itself alone.
  std::mt19937 surfaceRng(spec.seed);
  std::mt19937 pointRng(spec.seed ^ 0x9e3779b9u);

  const std::vector<PlaneWave> waves = drawPlaneWaves(spec, surfaceRng);
  const double waveAmplitude =
      waves.empty() ? 0.0 : spec.randomRms * std::sqrt(2.0 / static_cast<double>(waves.size()));
  const RaggedEdge left(spec.outlineDepth, spec.sizeY, surfaceRng);
  const RaggedEdge right(spec.outlineDepth, spec.sizeY, surfaceRng);
  const RaggedEdge bottom(spec.outlineDepth, spec.sizeX, surfaceRng);
  const RaggedEdge top(spec.outlineDepth, spec.sizeX, surfaceRng);

  const auto height = [&](double x, double y) {
    double z = spec.wavinessAmplitude * std::sin(2.0 * kPi * x / spec.wavinessWavelength) *
               std::cos(2.0 * kPi * y / spec.wavinessWavelength);
    z += spec.sineAmplitude * std::sin(2.0 * kPi * x / spec.sineWavelength);
    for (const PlaneWave& w : waves) z += waveAmplitude * std::cos(w.kx * x + w.ky * y + w.phase);
    return z;
  };
  const auto kept = [&](double x, double y) {
    if (spec.outlineDepth > 0.0 &&
        (x < left.inset(y) || x > spec.sizeX - right.inset(y) || y < bottom.inset(x) ||
         y > spec.sizeY - top.inset(x))) {
      return false;
    }
    return std::none_of(spec.holes.begin(), spec.holes.end(), [&](const Hole& h) {
      return (x - h.centreX) * (x - h.centreX) + (y - h.centreY) * (y - h.centreY) <
             h.radius * h.radius;
    });
  };

  const double a = spec.tiltAboutY * kPi / 180.0;
  const double b = spec.tiltAboutX * kPi / 180.0;
  const double cosA = std::cos(a), sinA = std::sin(a), cosB = std::cos(b), sinB = std::sin(b);

  // Lattice points at i * spacing, i < size / spacing: whole periods of any
  // wavelength that divides the size.
  const long nx = std::max(1L, std::lround(spec.sizeX / spec.spacing));
  const long ny = std::max(1L, std::lround(spec.sizeY / spec.spacing));
  std::vector<double> points;
  points.reserve(static_cast<std::size_t>(nx * ny) * 3);
  for (long j = 0; j < ny; ++j) {
    for (long i = 0; i < nx; ++i) {
      // Every lattice point draws the same numbers, kept or not.
      const double jx = (2.0 * uniform01(pointRng) - 1.0) * spec.jitter * spec.spacing;
      const double jy = (2.0 * uniform01(pointRng) - 1.0) * spec.jitter * spec.spacing;
      const double noise = standardNormal(pointRng) * spec.noiseRms;
      const double x = static_cast<double>(i) * spec.spacing + jx;
      const double y = static_cast<double>(j) * spec.spacing + jy;
      if (!kept(x, y)) continue;
      const double z = height(x, y) + noise;

      const double x1 = x * cosA + z * sinA;  // rise along x
      const double z1 = -x * sinA + z * cosA;
      const double y2 = y * cosB - z1 * sinB;  // rise along y
      const double z2 = y * sinB + z1 * cosB;
      points.push_back(x1 + spec.offset[0]);
      points.push_back(y2 + spec.offset[1]);
      points.push_back(z2 + spec.offset[2]);
    }
  }
  return points;
}

SurfaceSpec sinusoidSurface(double amplitude, double wavelength, double size, double spacing) {
  SurfaceSpec spec;
  spec.sizeX = spec.sizeY = size;
  spec.spacing = spacing;
  spec.sineAmplitude = amplitude;
  spec.sineWavelength = wavelength;
  return spec;
}

double sinusoidSa(double amplitude) { return 2.0 * amplitude / kPi; }

double sinusoidSq(double amplitude) { return amplitude / std::sqrt(2.0); }

SurfaceSpec castLikeSurface(double sizeX, double sizeY, double spacing) {
  const double shorter = std::min(sizeX, sizeY);
  SurfaceSpec spec;
  spec.sizeX = sizeX;
  spec.sizeY = sizeY;
  spec.spacing = spacing;
  spec.jitter = 0.3;
  spec.tiltAboutY = 3.0;
  spec.tiltAboutX = -1.5;
  spec.offset = {{120.0, -35.0, 410.0}};  // somewhere in a scanner's field of view
  spec.wavinessAmplitude = 0.15;
  spec.wavinessWavelength = 25.0;
  spec.randomRms = 0.012;
  spec.randomWavelengthMin = 1.0;
  spec.randomWavelengthMax = 5.0;
  spec.randomWaves = 64;
  spec.noiseRms = 0.004;
  spec.outlineDepth = 0.05 * shorter;
  spec.holes = {Hole{0.30 * sizeX, 0.35 * sizeY, 0.06 * shorter},
                Hole{0.72 * sizeX, 0.68 * sizeY, 0.04 * shorter}};
  spec.seed = 7;
  return spec;
}

}  // namespace synthetic
