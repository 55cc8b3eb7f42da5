#include "conditioning/plane_frame.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <CGAL/convex_hull_2.h>
#include <Eigen/Eigenvalues>

#include "common/planar_buckets.h"

namespace {

using kelvora::detail::isFinitePoint;
using kelvora::detail::PlaneFrame;

struct Moments {
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
};

// Two passes in point order: the mean first, then the scatter about it, so the
// covariance keeps its digits wherever the scan lies.
Moments momentsOf(const PointCloud& cloud) {
  Moments m;
  std::size_t n = 0;
  for (const auto& p : cloud.points) {
    if (!isFinitePoint(p)) continue;
    m.centroid += Eigen::Vector3d(p.x, p.y, p.z);
    ++n;
  }
  if (n < 3) {
    throw std::invalid_argument("Kelvora plane fit: the scan has " + std::to_string(n) +
                                " points with finite coordinates; a plane needs at least 3");
  }
  m.centroid /= static_cast<double>(n);
  for (const auto& p : cloud.points) {
    if (!isFinitePoint(p)) continue;
    const Eigen::Vector3d d = Eigen::Vector3d(p.x, p.y, p.z) - m.centroid;
    m.covariance += d * d.transpose();
  }
  m.covariance /= static_cast<double>(n);
  return m;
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

// Turn (radians, within [-pi/4, pi/4]) of the minimum-area rectangle around
// the points (u, v); of rectangles within 0.1 % of the smallest area, the
// smallest turn.
double footprintTurn(const std::vector<Kernel::Point_2>& footprint) {
  std::vector<Kernel::Point_2> hull;
  CGAL::convex_hull_2(footprint.begin(), footprint.end(), std::back_inserter(hull));
  if (hull.size() < 3) return 0.0;
  const auto areaAt = [&](double turn) {
    const double c = std::cos(turn), s = std::sin(turn);
    double minA = std::numeric_limits<double>::infinity(), maxA = -minA;
    double minB = minA, maxB = -minA;
    for (const auto& p : hull) {
      const double a = c * p.x() + s * p.y();
      const double b = -s * p.x() + c * p.y();
      minA = std::min(minA, a);
      maxA = std::max(maxA, a);
      minB = std::min(minB, b);
      maxB = std::max(maxB, b);
    }
    return (maxA - minA) * (maxB - minB);
  };
  // One side of the smallest rectangle lies along a hull edge.
  std::vector<std::pair<double, double>> candidates{{areaAt(0.0), 0.0}};
  for (std::size_t k = 0; k < hull.size(); ++k) {
    const auto& a = hull[k];
    const auto& b = hull[(k + 1) % hull.size()];
    double turn = std::atan2(b.y() - a.y(), b.x() - a.x());
    turn -= (M_PI / 2.0) * std::round(turn / (M_PI / 2.0));  // into [-pi/4, pi/4]
    candidates.emplace_back(areaAt(turn), turn);
  }
  double smallest = std::numeric_limits<double>::infinity();
  for (const auto& c : candidates) smallest = std::min(smallest, c.first);
  double best = 0.0;
  bool found = false;
  for (const auto& [area, turn] : candidates) {
    if (area > smallest * (1.0 + 1e-3)) continue;
    if (!found || std::fabs(turn) < std::fabs(best)) best = turn;
    found = true;
  }
  return best;
}

}  // namespace

namespace kelvora::detail {

PlaneFrame principalPlaneFrame(const PointCloud& cloud) {
  const Moments m = momentsOf(cloud);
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
  const double turn = footprintTurn(footprint);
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
