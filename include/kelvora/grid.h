// Grid roughness method: the dense height grid and the roughness values on it.
// Grids are organised clouds, cell (i, j) at point j * width + i, lengths in
// metres. Stages run on the caller's thread; the loops named parallel run on
// the oneTBB pool and return only when finished.
#ifndef KELVORA_GRID_H
#define KELVORA_GRID_H

#include <string>
#include <vector>

#include <Eigen/Core>
#include <boost/shared_ptr.hpp>
#include <pcl/PolygonMesh.h>

#include "kelvora/export.h"
#include "kelvora/types.h"

// ---- Roughness parameters ------------------------------------------------

// Appends Sa * 1e6, Sq * 1e6 (micrometres) and Svr * 1000 (micrometres) to
// `roughness`, or zeros for what `computeAll`/`parameterSelector` leave out.
KV_EXPORT void roughnessCalculation(PointCloudPtr& cloud, double gridSpacing, int lagCount,
                                    double lagWidth, std::vector<double>& variogram,
                                    std::vector<double>& roughness, int parameterSelector,
                                    bool computeAll);

// Mean of |z|, in the cloud's unit; NaN for an empty cloud.
KV_EXPORT double Sa(PointCloudPtr& cloud);

// Root mean square of z, in the cloud's unit; NaN for an empty cloud.
KV_EXPORT double Sq(PointCloudPtr& cloud);

// Mean over the lag classes of the square root of the semivariogram of heights
// (millimetres). `variogram` is replaced by the per-lag values (millimetres).
// Throws PCL's unorganised-cloud exception for a cloud of height 1.
KV_EXPORT double Svr(PointCloudPtr& cloud, double gridSpacing, int lagCount, double lagWidth,
                     std::vector<double>& variogram);

// [lag-class matrix, distance matrix], both (2c + 1) x (2c + 1) with
// c = ceil(lagCount * lagWidth / gridSpacing). The lag-class matrix holds -1
// at the centre and beyond the largest lag distance.
KV_EXPORT std::vector<Eigen::MatrixXf> CreateEvaluationLengthMatrix(double gridSpacing,
                                                                    int lagCount,
                                                                    double lagWidth);

// Euclidean distance of two cloud points (single-precision differences).
KV_EXPORT double distance(pcl::PointXYZRGBA p, pcl::PointXYZRGBA q);

// ---- Gaussian wavelength filter ------------------------------------------

// Band-pass: low-pass at `shortCutOff`, then high-pass at `longCutOff`, both
// sampled at the grid step. The string arguments are name stems passed along.
KV_EXPORT void filterShortLong(PointCloudPtr& cloud, double gridSpacing, bool removeBorder,
                               std::string outputDir, std::string outputName, float shortCutOff,
                               float longCutOff);

// Odd kernel size 2 * ceil(cutOff / 2 / gridSpacing) + 1.
KV_EXPORT int determineKernelSizeFromCutOff(double cutOff, float gridSpacing);

// Even kernel size (at least 2) from a 1 mm diagonal walk of the weights.
KV_EXPORT int determineKernelSizeFromCutOffWithAccuracyCheck(double cutOff);

// Fills the leading (2b + 1)-square of an n x n matrix, b = (n - 1) / 2, with a
// normalised areal Gaussian sampled every 0.0002 m. The bool has no effect.
KV_EXPORT Eigen::MatrixXf crateGaussFilterKernel(Eigen::MatrixXf kernel, double cutOff, int size,
                                                 bool unused);

// Convolves the grid's heights with `kernel` (direct 2-D, parallel over
// columns); near the border the weights inside the grid are renormalised.
KV_EXPORT void applyGaussianFilterToCloud(PointCloudPtr& cloud, Eigen::MatrixXf kernel, int size,
                                          bool highPass, bool removeBorder, std::string outputDir,
                                          std::string outputName);

KV_EXPORT double gaussianWeightingFunction(double lambda, double x, double y);

// ---- Surface meshing -----------------------------------------------------

// Advancing-front mesh of the cloud's points (all points become vertices, in
// order), triangles above the size threshold removed.
KV_EXPORT SurfaceMesh denseMesh(PointCloudPtr& cloud);

// Removes facets whose walk from the reference halfedge (two of a triangle's
// three edges) is longer than 0.002.
KV_EXPORT SurfaceMesh deleteLargeTriangles(SurfaceMesh mesh);

KV_EXPORT double distance(Point3 p, Point3 q);

// Writes `mesh` as ASCII OFF to `path`, truncating; failures are silent.
KV_EXPORT void writeMeshAsOff(const SurfaceMesh& mesh, const std::string& path);

// ---- Mesh sampling, cropping, hole filling -------------------------------

// Replaces the cloud by a nx x ny grid over its footprint, probing `mesh`
// vertically at every lattice position; appends xmax, ymax, nx, ny to gridInfo.
KV_EXPORT void samplePointsFromMesh(PointCloudPtr& cloud, SurfaceMesh mesh, double spacing,
                                    std::vector<double>& gridInfo);

// Shrinks the grid until no border line holds a marker cell connected to the
// outside; rewrites gridInfo[2], gridInfo[3].
KV_EXPORT void cropPointCloud(PointCloudPtr& cloud, std::vector<double>& gridInfo);

// Appends the m * n index pairs of an m x n table in clockwise spiral order.
KV_EXPORT void spiralOrder(std::vector<std::vector<int>>& order, int m, int n);

// Fills marker cells from the centre outwards by line extrapolation.
KV_EXPORT void fillHolesInGrid(PointCloudPtr& cloud, std::vector<double>& gridInfo);
KV_EXPORT bool checkForMissingPoints(PointCloudPtr& cloud);
KV_EXPORT double checkProximityPoint(PointCloudPtr& cloud, std::vector<double>& gridInfo, int i,
                                     int j);
// Note the argument order: row j before column i.
KV_EXPORT void determinePriorities(PointCloudPtr& cloud, int j, int i,
                                   std::vector<double>& gridInfo, std::vector<int>& priorities);
KV_EXPORT double interpolateZvalueBasedOnSurroundings(double h4, double h3, double h2, double h1);
KV_EXPORT bool checkIfNoNeighborsAreMissing(double a, double b, double c, double d);

// ---- Dense grid ----------------------------------------------------------

// Turns a conditioned cloud into a dense, hole-free height grid of step
// `spacing`: levelled and meshed here, or sampled through the caller's
// triangulation (first three indices of each polygon) when `useGivenMesh`.
KV_EXPORT void createDenseGridPointCloud(PointCloudPtr& cloud, double spacing,
                                         boost::shared_ptr<pcl::PolygonMesh> triangulation,
                                         bool useGivenMesh);

#endif
