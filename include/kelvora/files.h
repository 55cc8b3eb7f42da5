// Input loading and the process-wide settings.
#ifndef KELVORA_FILES_H
#define KELVORA_FILES_H

#include <string>

#include <boost/shared_ptr.hpp>
#include <pcl/PolygonMesh.h>

#include "kelvora/export.h"
#include "kelvora/types.h"

// Settings a host may change between calls, never during one.
extern KV_EXPORT bool saveClouds;       // write optional intermediate files
extern KV_EXPORT std::string dir;       // folder prefix of the optional mesh files
extern KV_EXPORT std::string file;      // name prefix appended to dir
extern KV_EXPORT bool GageRR;           // results table: write the Gage R&R copy
extern KV_EXPORT std::string Operator;  // results table
extern KV_EXPORT std::string Casting;   // results table
extern KV_EXPORT std::string Run;       // results table
extern KV_EXPORT double parallelDistanceTime;  // microseconds, added to atomically

// Fills `cloud` from a file chosen by `extension` (".pcd", ".ply", ".asc",
// ".txt", ".stl", case-sensitive). Returns true when an STL file was loaded,
// else `stlFlag`. Unreadable input leaves the cloud as it was.
KV_EXPORT bool LoadInputFromFile(std::string& extension, std::string& path, PointCloudPtr& cloud,
                                 boost::shared_ptr<pcl::PolygonMesh> mesh, bool stlFlag);

// Appends one point per group of six numbers (x, y, z and three ignored).
// Returns 0 when the file cannot be opened, else 1.
KV_EXPORT int loadAsciCloud(std::string path, PointCloudPtr cloud);

#endif
