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

// The form as a smoothed 1 mm height grid over the mesh points, meshed.
// `cloud` (the measured points) is cropped to the area the smoothed grid
// covers and returned in its own frame. The weights (1 - KB) * KA are applied
// without renormalisation, so a constant grid comes out at about 0.98 of its
// height; the kernels are sampled at crateGaussFilterKernel's fixed step.
KV_EXPORT SurfaceMesh gcreateGaussGridMesh(OrientedPoints& meshPoints, PointCloudPtr& cloud,
                                           SurfaceMesh mesh, int runIndex, std::string outputDir,
                                           std::string outputName, double longCutOff,
                                           double shortCutOff);

// Smooths the interior cells of the organised `grid` (a border of (k - 1) / 2
// cells is dropped), replaces `grid` by them as an unorganised cloud and crops
// `cloud` to their x-y box. Throws PCL's unorganised-cloud exception for a
// grid of height 1.
KV_EXPORT void applyFilterKernelToPc(PointCloudPtr& grid, Eigen::MatrixXf KA, Eigen::MatrixXf KB,
                                     PointCloudPtr& cloud, int k);


// ---- Global meshing stage and the method's driver ------------------------

// Builds the form over `meshPoints` (dense mesh plus remeshing, the Gaussian
// grid form, or none with the disabled Bezier option), measures each distance
// point's signed distance to it, keeps the points with a valid distance and
// appends Sa and Sq (micrometres) and Svr to `roughness`. With `useLocalGauss`
// the heights above a two-pass local Gaussian smoothing replace the form.
// Writes "globalMeshingVariogramDistance<run>.pcd" under outputDir +
// outputName in mesh mode; a file that cannot be written is reported on
// standard error and does not end the run. Returns 0.
KV_EXPORT int globalMeshingVariogram(
    PointCloudPtr& cloud, OrientedPoints& meshPoints, OrientedPoints& distancePoints,
    bool useBezierMesh, int runIndex, std::string& outputDir, std::string& outputName,
    double remeshSize, std::vector<double>& pointDistances,
    std::chrono::steady_clock::time_point& startTime, std::vector<double>& pointVariogram,
    std::vector<double>& variogram, std::vector<double>& sumVec, std::vector<double>& CtrVec,
    int lagCount, double lagWidth, bool& incomplete, std::vector<double>& roughness,
    bool useLocalGauss, bool useGaussGridMesh, int parameterSelector, bool computeAll,
    double longCutOff, double shortCutOff);

// The whole mesh-variogram method on one cloud (metres): preparation, the
// global or local stage, the final assembly and the per-lag combination into
// `variogram`. Returns 0, or -1 when the global stage left `incomplete` set.
// Outputs are appended to, not cleared. Throws what the stages throw.
KV_EXPORT int prepareVariogramCalculation(
    PointCloudPtr& cloud, PointCloudPtr& resultCloud, std::string& outputDir,
    std::string& outputName, bool removeOutliers, bool applyGridFilter, bool suppressGridFilter,
    double gridFilterSize, double meshVoxelSize, pcl::PointXYZRGBA& referencePoint,
    bool useGlobalMeshing, bool useBezierMesh, double remeshSize,
    std::chrono::steady_clock::time_point& startTime, std::vector<double>& variogram,
    int lagCount, double lagWidth, std::vector<std::vector<double>>& variogramHistory,
    std::vector<double>& localValues, std::vector<double>& distances, bool& incomplete,
    bool useLocalGauss, bool useGaussGridMesh, std::vector<double>& roughness,
    int parameterSelector, bool computeAll, double longCutOff, double shortCutOff);


#endif
