// Input loading.
#ifndef KELVORA_FILES_H
#define KELVORA_FILES_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <pcl/PolygonMesh.h>

#include "kelvora/export.h"
#include "kelvora/types.h"

// Fills `cloud` from a file chosen by `extension` (".pcd", ".ply", ".asc",
// ".txt", ".stl", case-sensitive). Returns true when an STL file was loaded,
// else `stlFlag`. Unreadable input leaves the cloud as it was.
KV_EXPORT bool LoadInputFromFile(std::string& extension, std::string& path, PointCloudPtr& cloud,
                                 boost::shared_ptr<pcl::PolygonMesh> mesh, bool stlFlag);

// Appends one point per group of six numbers (x, y, z and three ignored).
// Returns 0 when the file cannot be opened, else 1.
KV_EXPORT int loadAsciCloud(std::string path, PointCloudPtr cloud);

// Runs the mesh-variogram method on a scan file with the fixed file recipe
// (Gaussian grid form, 0.3 mm first thinning, 1 mm mesh voxels, 10 lags of
// 0.5 mm, cut-offs 1 mm and 25 mm) and returns Svr in micrometres, or -1.0
// with a line on standard error. Leaves <stem>_legacy_diagnostics beside the
// input (centred and thinned clouds, summary.txt) and the stages' files with
// the input's folder and stem as prefix. Stage exceptions pass through.
KV_EXPORT double calculateSurfaceRoughnessOfPointCloud(std::string input);

// Writes outputDir + outputName + "Results.csv" (or, with GageRR set, the
// Gage R&R file in GageRRFolder named from Operator, Casting and Run): the
// run's parameters, Sa/Sq/Svr, the per-lag variogram and one column per
// section. A file that cannot be written is lost silently; a Gage R&R label
// that could steer the file elsewhere is refused on standard error. Throws
// std::invalid_argument, before writing, for a reportedIndex outside 0..2 or
// vectors shorter than lagCount.
KV_EXPORT void createResultTable(std::string& outputDir, std::string& outputName,
                                 std::vector<std::vector<double>>& sectionVariograms,
                                 double downsampleSize, double meshDownsampleSize, int lagCount,
                                 double lagWidth, double targetEdgeLength,
                                 std::vector<double>& variogram, double& unused,
                                 double executionTime, int pointCount,
                                 std::vector<double> roughness, int reportedIndex);

#endif
