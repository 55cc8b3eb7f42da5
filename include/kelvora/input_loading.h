// Reading a scan file into a cloud.
#ifndef KELVORA_INPUT_LOADING_H
#define KELVORA_INPUT_LOADING_H

#include <string>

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

#endif
