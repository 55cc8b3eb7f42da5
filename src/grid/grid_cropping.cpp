/*
 * Shrinks an organised height grid until its rectangle holds no line with a missing cell reachable
 * from the border. Heights become a mask of cell states, a spiral pass turns marker cells into
 * outside cells, and a rectangle then drops border lines until a sweep finds nothing to drop.
 * Marking has to finish before the rectangle is built, because its constructor counts the outside
 * cells once. Cropping a cloud and counting the cells a crop would keep share these steps, so both
 * give the same rectangle for the same missing cells.
 */
#include <cmath>
#include <ostream>
#include <limits>
#include <stdexcept>
#include <string>

#include <pcl/common/io.h>

#include "common/organised_grid.h"
#include "common/progress.h"
#include "grid/grid_trace.h"
#include "kelvora/grid.h"

namespace {

using kelvora::detail::GridExtent;
using kelvora::detail::readGridExtent;

// Only kOutside counts against a border line. A cell still kMarker after the spiral pass is a hole
// that may stay in the cropped grid.
enum CellState : int { kMeasured = 0, kMarker = 1, kOutside = 2 };

using CellMask = std::vector<std::vector<int>>;  // mask[i][j]

// Signed sizes, because the neighbour tests step to index -1 and compare it with 0.
struct GridShape {
  int nx;
  int ny;
};

GridShape readGridShape(const PointCloud& cloud, const std::vector<double>& gridInfo) {
  const GridExtent extent = readGridExtent(cloud, gridInfo);
  return {static_cast<int>(extent.nx), static_cast<int>(extent.ny)};
}

CellMask markerMask(const PointCloud& cloud, const GridShape& shape) {
  CellMask mask(static_cast<std::size_t>(shape.nx), std::vector<int>(shape.ny, kMeasured));
  for (int i = 0; i < shape.nx; ++i) {
    for (int j = 0; j < shape.ny; ++j) {
      // The match is exact, so a NaN height compares unequal and counts as measured.
      if (cloud.at(i, j).z == kMissingHeight) mask[i][j] = kMarker;
    }
  }
  return mask;
}

// One pass from the outer ring inwards: a marker cell is outside when it lies
// on the border or touches an outside cell met earlier in the spiral.
void markOutsideCells(CellMask& mask, const GridShape& shape) {
  std::vector<std::vector<int>> order;
  kelvora::detail::appendSpiralOrder(order, shape.nx, shape.ny);
  const auto isOutside = [&](int i, int j) {
    return i >= 0 && i < shape.nx && j >= 0 && j < shape.ny && mask[i][j] == kOutside;
  };
  // A ring is visited after the one around it, so a gap running inwards is followed in one pass.
  // In a 5 x 5 grid with markers at (2, 0) and (2, 1), the first is outside as a border cell and
  // the second then touches it.
  for (const auto& cell : order) {
    const int i = cell[0], j = cell[1];
    if (mask[i][j] != kMarker) continue;
    const bool onBorder = i == 0 || i == shape.nx - 1 || j == 0 || j == shape.ny - 1;
    if (onBorder || isOutside(i - 1, j) || isOutside(i + 1, j) || isOutside(i, j - 1) ||
        isOutside(i, j + 1)) {
      mask[i][j] = kOutside;
    }
  }
}

// Rectangle [xs, xe) x [ys, ye) being shrunk, with the number of outside
// cells of every line inside it, so each test of a border line is O(1) and
// the whole crop stays linear in the number of cells.
class CropRectangle {
 public:
  // Keeps a reference to the mask, which must outlive the rectangle and stay unchanged, since
  // later drops read it again to adjust the counts.
  CropRectangle(const CellMask& mask, const GridShape& shape)
      : mask_(mask), xe_(shape.nx), ye_(shape.ny), outsideInColumn_(shape.nx, 0),
        outsideInRow_(shape.ny, 0) {
    for (int i = 0; i < shape.nx; ++i) {
      for (int j = 0; j < shape.ny; ++j) {
        if (mask_[i][j] == kOutside) {
          ++outsideInColumn_[i];
          ++outsideInRow_[j];
        }
      }
    }
  }

  bool empty() const { return xs_ >= xe_ || ys_ >= ye_; }

  // Four steps of one sweep; returns whether any line was dropped. Stops as
  // soon as the rectangle is empty, since the remaining steps would look at
  // lines outside it.
  bool sweep() {
    bool dropped = false;
    if (!empty() && outsideInRow_[ys_] > 0) {
      // The bound moves before dropRow runs, and the column counts lose the cells of the row that
      // left. That keeps each count equal to the outside cells between the current bounds, so a
      // corner cell already cut off cannot cost a column as well.
      dropRow(ys_++);
      dropped = true;
    }
    if (!empty() && outsideInColumn_[xe_ - 1] > 0) {
      dropColumn(--xe_);
      dropped = true;
    }
    if (!empty() && outsideInRow_[ye_ - 1] > 0) {
      dropRow(--ye_);
      dropped = true;
    }
    if (!empty() && outsideInColumn_[xs_] > 0) {
      dropColumn(xs_++);
      dropped = true;
    }
    return dropped;
  }

  int xs() const { return xs_; }
  int ys() const { return ys_; }
  int width() const { return xe_ - xs_; }
  int height() const { return ye_ - ys_; }

 private:
  // Walks only the columns still inside. The dropped row's own count is left as it is, because no
  // later step reads it.
  void dropRow(int j) {
    for (int i = xs_; i < xe_; ++i) {
      if (mask_[i][j] == kOutside) --outsideInColumn_[i];
    }
  }
  void dropColumn(int i) {
    for (int j = ys_; j < ye_; ++j) {
      if (mask_[i][j] == kOutside) --outsideInRow_[j];
    }
  }

  const CellMask& mask_;
  int xs_ = 0;
  int xe_;
  int ys_ = 0;
  int ye_;
  std::vector<int> outsideInColumn_;
  std::vector<int> outsideInRow_;
};

PointCloud copyWindow(const PointCloud& cloud, const CropRectangle& rect) {
  const int w = rect.width(), h = rect.height();
  PointCloud cropped(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  // Holes may remain inside the window, so the cloud is not declared free of invalid points.
  cropped.is_dense = false;
  for (int b = 0; b < h; ++b) {
    for (int a = 0; a < w; ++a) {
      const auto& from = cloud.at(rect.xs() + a, rect.ys() + b);
      auto& to = cropped.at(a, b);
      to.x = from.x;
      to.y = from.y;
      to.z = from.z;
    }
  }
  return cropped;
}

}  // namespace

// Walks along j first, then i, and turns whenever the next cell is off the table or already
// visited. A 2 x 3 table gives (0,0), (0,1), (0,2), (1,2), (1,1), (1,0). Pairs are appended, so
// earlier contents of the list stay.
void kelvora::detail::appendSpiralOrder(std::vector<std::vector<int>>& order, int m, int n) {
  if (m <= 0 || n <= 0) return;
  constexpr int kStep[4][2] = {{0, 1}, {1, 0}, {0, -1}, {-1, 0}};
  std::vector<std::vector<bool>> visited(static_cast<std::size_t>(m), std::vector<bool>(n));
  const auto blocked = [&](int r, int c) {
    return r < 0 || r >= m || c < 0 || c >= n || visited[r][c];
  };
  // Multiplied as long long, since the product of two ints can exceed the int range.
  const long long cells = static_cast<long long>(m) * n;
  order.reserve(order.size() + static_cast<std::size_t>(cells));
  int r = 0, c = 0, d = 0;
  for (long long k = 0; k < cells; ++k) {
    order.push_back({r, c});
    visited[r][c] = true;
    // One turn is enough: while cells remain, the direction after a blocked one is free.
    if (blocked(r + kStep[d][0], c + kStep[d][1])) d = (d + 1) % 4;
    // After the last cell the next position may be off the table; it is never used.
    r += kStep[d][0];
    c += kStep[d][1];
  }
}

void spiralOrder(std::vector<std::vector<int>>& order, int m, int n) {
  kelvora::detail::appendSpiralOrder(order, m, n);
}

// Needs non-negative sizes and nx * ny flags. With nx = 4 and ny = 3 and only cell (0, 0)
// unoccupied, the first sweep drops row 0, which also clears column 0's count, so 4 x 2 = 8 cells
// are kept.
std::size_t kelvora::detail::cropKeptCells(const std::vector<std::uint8_t>& occupied, int nx,
                                           int ny) {
  const GridShape shape{nx, ny};
  CellMask mask(static_cast<std::size_t>(nx), std::vector<int>(static_cast<std::size_t>(ny)));
  for (int i = 0; i < nx; ++i) {
    for (int j = 0; j < ny; ++j) {
      mask[i][j] = occupied[static_cast<std::size_t>(j) * nx + i] != 0 ? kMeasured : kMarker;
    }
  }
  markOutsideCells(mask, shape);
  CropRectangle rect(mask, shape);
  // Ends because a sweep that returns true has removed at least one line.
  while (!rect.empty() && rect.sweep()) {
  }
  return rect.empty() ? 0 : static_cast<std::size_t>(rect.width()) * rect.height();
}

void cropPointCloud(PointCloudPtr& cloud, std::vector<double>& gridInfo) {
  kelvora::detail::cropGrid(cloud, gridInfo, nullptr);
}

void kelvora::detail::cropGrid(PointCloudPtr& cloud, std::vector<double>& gridInfo,
                               CropTrace* trace) {
  kelvora::detail::progressOut() << "Start  cropPointCloud" << std::endl;
  const GridShape shape = readGridShape(*cloud, gridInfo);
  CellMask mask = markerMask(*cloud, shape);
  markOutsideCells(mask, shape);

  CropRectangle rect(mask, shape);
  while (!rect.empty() && rect.sweep()) {
  }
  // Checked before anything is written, so the caller's cloud and gridInfo are unchanged when this
  // throws.
  if (rect.empty()) {
    throw std::runtime_error("Kelvora grid cropping left no measured area (grid " +
                             std::to_string(shape.nx) + " x " + std::to_string(shape.ny) +
                             "): missing heights reach every row or column");
  }

  const PointCloud cropped = copyWindow(*cloud, rect);
  // Writes into the cloud the pointer already refers to, so other holders of that pointer see the
  // cropped grid too.
  pcl::copyPointCloud(cropped, *cloud);
  // The two cell counts must follow the new window; the other entries stay as passed in.
  gridInfo[2] = static_cast<double>(rect.width());
  gridInfo[3] = static_cast<double>(rect.height());
  if (trace != nullptr) {
    // Both sides together: 10 columns cut to 7 give 3, whichever side they left from.
    trace->droppedColumns = static_cast<std::size_t>(shape.nx - rect.width());
    trace->droppedRows = static_cast<std::size_t>(shape.ny - rect.height());
  }
  kelvora::detail::progressOut() << "cropPointCloud end" << std::endl;
}
