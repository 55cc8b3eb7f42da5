/*
 * Fills missing grid cells by solving one sparse linear system in which each unknown height is the
 * mean of its neighbours. Missing cells are numbered, their equations assembled with known
 * neighbours on the right side, and a flood fill confirms that each unknown is tied to a known
 * height. Conjugate gradients then solve all holes together. Heights are written back only at the
 * end, so an exception leaves the grid's heights as they were.
 */
#include "grid/harmonic_fill.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>

#include "common/progress.h"

namespace {

constexpr int kNeighbourStep[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
constexpr double kSolverTolerance = 1e-12;

}  // namespace

namespace kelvora::detail {

void fillHolesHarmonically(PointCloud& grid, std::vector<std::uint8_t>* filledCells) {
  progressOut() << "fillHolesHarmonically start" << std::endl;
  // Signed, so that a neighbour index of -1 can be tested against 0.
  const long nx = grid.width;
  const long ny = grid.height;
  const std::size_t cells = grid.size();
  // Unknowns numbered in cell order.
  std::vector<long> unknownOf(cells, -1);
  // Inverse of unknownOf: cellOf[unknownOf[k]] is k for each missing cell.
  std::vector<std::size_t> cellOf;
  for (std::size_t k = 0; k < cells; ++k) {
    if (grid.points[k].z == kMissingHeight) {
      unknownOf[k] = static_cast<long>(cellOf.size());
      cellOf.push_back(k);
    }
  }
  // Done ahead of the early return, so a grid without holes still yields one zero flag per cell.
  // The flags are also already set if a later step throws.
  if (filledCells != nullptr) {
    filledCells->assign(cells, 0);
    for (std::size_t k : cellOf) (*filledCells)[k] = 1;
  }
  progressOut() << "fillHolesHarmonically missing cells: " << cellOf.size() << std::endl;
  if (cellOf.empty()) return;

  // 4 z - (sum of the neighbours inside the grid) = 0 at every missing cell,
  // fewer neighbours at the grid's border; known neighbours move to the right
  // side. Each group of missing cells touching a known one makes the matrix
  // positive definite.
  const auto n = static_cast<Eigen::Index>(cellOf.size());
  std::vector<Eigen::Triplet<double>> entries;
  // At most four neighbours and the diagonal per unknown.
  entries.reserve(cellOf.size() * 5);
  Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd guess = Eigen::VectorXd::Zero(n);
  std::vector<std::uint8_t> anchored(cellOf.size(), 0);
  double rimLow = std::numeric_limits<double>::infinity();
  double rimHigh = -rimLow;
  // Two adjacent inner holes with known neighbours 1, 1, 1 and 6, 6, 6 give 4a - b = 3 and 4b - a
  // = 18, so a = 2 and b = 5. The starting guesses are the known means, 1 and 6.
  for (Eigen::Index u = 0; u < n; ++u) {
    const std::size_t k = cellOf[static_cast<std::size_t>(u)];
    const long i = static_cast<long>(k) % nx;
    const long j = static_cast<long>(k) / nx;
    double degree = 0.0;
    double knownSum = 0.0;
    int known = 0;
    for (const auto& step : kNeighbourStep) {
      const long ni = i + step[0], nj = j + step[1];
      // A skipped neighbour also lowers the degree, so a corner cell averages two heights and not
      // four.
      if (ni < 0 || nj < 0 || ni >= nx || nj >= ny) continue;
      degree += 1.0;
      const std::size_t nk = static_cast<std::size_t>(nj * nx + ni);
      if (unknownOf[nk] >= 0) {
        // The neighbour adds the mirrored entry in its own turn, which keeps the matrix symmetric
        // as conjugate gradients require.
        entries.emplace_back(u, unknownOf[nk], -1.0);
      } else {
        const double z = grid.points[nk].z;
        knownSum += z;
        ++known;
        // One range gathered over the rims of all holes, used for the clamp at the end.
        rimLow = std::min(rimLow, z);
        rimHigh = std::max(rimHigh, z);
      }
    }
    entries.emplace_back(u, u, degree);
    rhs[u] = knownSum;
    if (known > 0) {
      anchored[static_cast<std::size_t>(u)] = 1;
      guess[u] = knownSum / known;
    }
  }

  // Every group needs a known neighbour somewhere, or its heights are free.
  std::vector<std::uint8_t> reached(anchored);
  // Starts from the unknowns with a known neighbour and spreads through missing cells. Each is
  // flagged when pushed, so none enters the stack twice.
  std::vector<std::size_t> stack;
  for (std::size_t u = 0; u < reached.size(); ++u) {
    if (reached[u] != 0) stack.push_back(u);
  }
  while (!stack.empty()) {
    const std::size_t u = stack.back();
    stack.pop_back();
    const std::size_t k = cellOf[u];
    const long i = static_cast<long>(k) % nx;
    const long j = static_cast<long>(k) / nx;
    for (const auto& step : kNeighbourStep) {
      const long ni = i + step[0], nj = j + step[1];
      if (ni < 0 || nj < 0 || ni >= nx || nj >= ny) continue;
      const long v = unknownOf[static_cast<std::size_t>(nj * nx + ni)];
      if (v >= 0 && reached[static_cast<std::size_t>(v)] == 0) {
        reached[static_cast<std::size_t>(v)] = 1;
        stack.push_back(static_cast<std::size_t>(v));
      }
    }
  }
  const auto unreached = static_cast<std::size_t>(std::count(reached.begin(), reached.end(), 0));
  // A group without a known neighbour would have rows summing to zero and a singular matrix. On a
  // full rectangular grid this takes every cell being missing, since any known cell would border
  // some group and groups are separated only by known cells.
  if (unreached > 0) {
    throw std::runtime_error("Kelvora hole filling: " + std::to_string(unreached) + " of the " +
                             std::to_string(cells) +
                             " grid cells have no measured cell around them to be filled from");
  }

  Eigen::SparseMatrix<double> laplacian(n, n);
  laplacian.setFromTriplets(entries.begin(), entries.end());
  Eigen::ConjugateGradient<Eigen::SparseMatrix<double>, Eigen::Lower | Eigen::Upper,
                           Eigen::IncompleteCholesky<double>>
      solver;
  solver.setTolerance(kSolverTolerance);
  // The limit grows with the system: 100 unknowns allow 1000 iterations, 500 allow 2000.
  solver.setMaxIterations(std::max<Eigen::Index>(1000, 4 * n));
  solver.compute(laplacian);
  if (solver.info() != Eigen::Success) {
    throw std::runtime_error("Kelvora hole filling: the harmonic fill could not be set up");
  }
  const Eigen::VectorXd heights = solver.solveWithGuess(rhs, guess);
  if (!heights.allFinite()) {
    throw std::runtime_error("Kelvora hole filling: the harmonic fill did not converge");
  }
  // At least one known neighbour exists by now, so rimLow and rimHigh have left their infinite
  // starting values and form a valid clamp range.
  for (Eigen::Index u = 0; u < n; ++u) {
    // The exact solution stays within the rim's range; the clamp only takes
    // off the solver's last rounding.
    const double z = std::clamp(heights[u], rimLow, rimHigh);
    grid.points[cellOf[static_cast<std::size_t>(u)]].z = static_cast<float>(z);
  }
  progressOut() << "fillHolesHarmonically end" << std::endl;
}

}  // namespace kelvora::detail
