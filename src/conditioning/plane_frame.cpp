#include "conditioning/plane_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <CGAL/Polygon_2_algorithms.h>
#include <CGAL/convex_hull_2.h>
#include <Eigen/Eigenvalues>

#include "common/planar_buckets.h"
#include "grid/grid_trace.h"

namespace {

using kelvora::detail::isFinitePoint;
using kelvora::detail::PlaneFrame;

struct Moments {
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
};

// Two passes in point order: the mean first, then the scatter about it, so the
// covariance keeps its digits wherever the scan lies.
Moments momentsOf(const std::vector<Eigen::Vector3d>& positions) {
  Moments m;
  const std::size_t n = positions.size();
  if (n < 3) {
    throw std::invalid_argument("Kelvora plane fit: the scan has " + std::to_string(n) +
                                " points with finite coordinates; a plane needs at least 3");
  }
  for (const auto& p : positions) m.centroid += p;
  m.centroid /= static_cast<double>(n);
  for (const auto& p : positions) {
    const Eigen::Vector3d d = p - m.centroid;
    m.covariance += d * d.transpose();
  }
  m.covariance /= static_cast<double>(n);
  return m;
}

Moments momentsOf(const PointCloud& cloud) {
  std::vector<Eigen::Vector3d> positions;
  positions.reserve(cloud.size());
  for (const auto& p : cloud.points) {
    if (isFinitePoint(p)) positions.emplace_back(p.x, p.y, p.z);
  }
  return momentsOf(positions);
}

// Eigenvectors by increasing eigenvalue (columns).
Eigen::Matrix3d eigenvectorsOf(const Eigen::Matrix3d& covariance) {
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
  if (solver.info() != Eigen::Success) {
    throw std::runtime_error("Kelvora plane fit: the scan's scatter matrix has no eigenvectors");
  }
  return solver.eigenvectors();
}

constexpr double kDegreesPerRadian = 180.0 / M_PI;

// Area of the footprint (points (u, v)) that the grid crop keeps when the
// grid is turned by `turn`, estimated on a table of at most 128 cells across
// whose cells are never smaller than `minimumCell`.
double keptArea(const std::vector<Kernel::Point_2>& footprint, double turn, double minimumCell) {
  constexpr int kCellsAcross = 128;
  const double c = std::cos(turn), s = std::sin(turn);
  double minA = std::numeric_limits<double>::infinity(), maxA = -minA, minB = minA, maxB = -minA;
  std::vector<std::pair<double, double>> turned;
  turned.reserve(footprint.size());
  for (const auto& p : footprint) {
    const double a = c * p.x() + s * p.y(), b = -s * p.x() + c * p.y();
    turned.emplace_back(a, b);
    minA = std::min(minA, a);
    maxA = std::max(maxA, a);
    minB = std::min(minB, b);
    maxB = std::max(maxB, b);
  }
  const double cell = std::max(std::max(maxA - minA, maxB - minB) / kCellsAcross, minimumCell);
  if (!(cell > 0.0)) return 0.0;
  const int nx = static_cast<int>((maxA - minA) / cell) + 1;
  const int ny = static_cast<int>((maxB - minB) / cell) + 1;
  std::vector<std::uint8_t> occupied(static_cast<std::size_t>(nx) * ny, 0);
  for (const auto& [a, b] : turned) {
    const int i = std::min(nx - 1, static_cast<int>((a - minA) / cell));
    const int j = std::min(ny - 1, static_cast<int>((b - minB) / cell));
    occupied[static_cast<std::size_t>(j) * nx + i] = 1;
  }
  return static_cast<double>(kelvora::detail::cropKeptCells(occupied, nx, ny)) * cell * cell;
}

// Turn (radians, within [-pi/4, pi/4]) of the grid in the plane: of the
// turns that lay a side of the footprint's convex hull or its principal axis
// along the grid, the one whose crop keeps the largest area. A rectangle
// keeps nearly all of itself along its sides; a rhombus keeps most along its
// diagonals, where the cropped rectangle is not cut off by its slanted sides.
// Turns within 0.5 % of the best count alike, and the smallest of them wins.
double footprintTurn(const std::vector<Kernel::Point_2>& footprint, double principalTurn) {
  std::vector<Kernel::Point_2> hull;
  CGAL::convex_hull_2(footprint.begin(), footprint.end(), std::back_inserter(hull));
  if (hull.size() < 3) return 0.0;
  const auto quarter = [](double turn) {
    return turn - (M_PI / 2.0) * std::round(turn / (M_PI / 2.0));  // into [-pi/4, pi/4]
  };
  std::vector<double> turns{0.0, quarter(principalTurn)};
  for (std::size_t k = 0; k < hull.size(); ++k) {
    const auto& a = hull[k];
    const auto& b = hull[(k + 1) % hull.size()];
    turns.push_back(quarter(std::atan2(b.y() - a.y(), b.x() - a.x())));
  }
  std::sort(turns.begin(), turns.end());
  constexpr double kSameTurn = 0.1 * M_PI / 180.0;
  turns.erase(std::unique(turns.begin(), turns.end(),
                          [&](double x, double y) { return std::fabs(x - y) < kSameTurn; }),
              turns.end());

  // A sample of the footprint serves the estimate as well as all of it.
  constexpr std::size_t kSample = 50000;
  std::vector<Kernel::Point_2> sample;
  const std::size_t stride = std::max<std::size_t>(1, footprint.size() / kSample);
  for (std::size_t k = 0; k < footprint.size(); k += stride) sample.push_back(footprint[k]);

  // Cells of three sample spacings hold several sample points each, so an
  // empty cell is a gap in the scan rather than between its points.
  const double hullArea = std::fabs(CGAL::polygon_area_2(hull.begin(), hull.end(), Kernel()));
  const double minimumCell = 3.0 * std::sqrt(hullArea / static_cast<double>(sample.size()));
  std::vector<double> kept(turns.size());
  for (std::size_t k = 0; k < turns.size(); ++k) kept[k] = keptArea(sample, turns[k], minimumCell);
  const double best = *std::max_element(kept.begin(), kept.end());
  double chosen = 0.0;
  bool found = false;
  for (std::size_t k = 0; k < turns.size(); ++k) {
    if (kept[k] < best * (1.0 - 5e-3)) continue;
    if (!found || std::fabs(turns[k]) < std::fabs(chosen)) chosen = turns[k];
    found = true;
  }
  return chosen;
}

// Principal axes by decreasing variance, the third their cross product.
PlaneFrame principalFrameOf(const Moments& m) {
  const Eigen::Matrix3d vectors = eigenvectorsOf(m.covariance);
  PlaneFrame frame;
  frame.origin = m.centroid;
  const Eigen::Vector3d first = vectors.col(2);
  const Eigen::Vector3d second = vectors.col(1);
  frame.axes.row(0) = first.transpose();
  frame.axes.row(1) = second.transpose();
  frame.axes.row(2) = first.cross(second).transpose();
  return frame;
}

}  // namespace

namespace kelvora::detail {

PlaneFrame principalPlaneFrame(const PointCloud& cloud) {
  return principalFrameOf(momentsOf(cloud));
}

PlaneFrame principalPlaneFrame(const std::vector<Eigen::Vector3d>& positions) {
  return principalFrameOf(momentsOf(positions));
}

PlaneFrame footprintPlaneFrame(const PointCloud& cloud) {
  const Moments m = momentsOf(cloud);
  PlaneFrame frame;
  frame.origin = m.centroid;
  const Eigen::Matrix3d vectors = eigenvectorsOf(m.covariance);
  Eigen::Vector3d normal = vectors.col(2).cross(vectors.col(1));
  if (normal.z() < 0.0) {
    normal = -normal;
    frame.normalFlipped = true;
  }
  // The input's x axis laid into the plane (its y axis for a plane standing
  // across x).
  Eigen::Vector3d u0 = Eigen::Vector3d::UnitX() - normal.x() * normal;
  if (u0.norm() < 1e-6) u0 = Eigen::Vector3d::UnitY() - normal.y() * normal;
  u0.normalize();
  const Eigen::Vector3d v0 = normal.cross(u0);

  std::vector<Kernel::Point_2> footprint;
  footprint.reserve(cloud.size());
  for (const auto& p : cloud.points) {
    if (!isFinitePoint(p)) continue;
    const Eigen::Vector3d d = Eigen::Vector3d(p.x, p.y, p.z) - m.centroid;
    footprint.emplace_back(d.dot(u0), d.dot(v0));
  }
  // The principal axis of the footprint, as an angle from u0.
  const Eigen::Vector3d first = vectors.col(2);
  const double principalTurn = std::atan2(first.dot(v0), first.dot(u0));
  const double turn = footprintTurn(footprint, principalTurn);
  const Eigen::Vector3d u = std::cos(turn) * u0 + std::sin(turn) * v0;
  frame.axes.row(0) = u.transpose();
  frame.axes.row(1) = normal.cross(u).transpose();
  frame.axes.row(2) = normal.transpose();
  frame.inPlaneTurnDegrees = turn * kDegreesPerRadian;
  return frame;
}

void moveIntoFrame(PointCloud& cloud, const PlaneFrame& frame) {
  for (auto& p : cloud.points) {
    if (!isFinitePoint(p)) continue;
    const Eigen::Vector3d q = frame.axes * (Eigen::Vector3d(p.x, p.y, p.z) - frame.origin);
    p.x = static_cast<float>(q.x());
    p.y = static_cast<float>(q.y());
    p.z = static_cast<float>(q.z());
  }
}

}  // namespace kelvora::detail
