/* Public C interface of libKelvoraNative.
 *
 * A host hands over `count` points (three doubles x, y, z each, millimetres,
 * 24 bytes per point) and a request, and receives a result record. Status 0 is
 * success; status 1 is any failure, whose text kv_last_error() returns for the
 * calling thread. Arrays in a successful result belong to the record until
 * kv_free_result() releases them.
 *
 * Thread safety: different threads may analyse at the same time with their own
 * records; each thread has its own error text. */
#ifndef KELVORA_H
#define KELVORA_H

#include <stddef.h>
#include <stdint.h>

#include "kelvora/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 80 bytes, little-endian, natural alignment. Lengths are metres. */
typedef struct AnalysisRequest {
    double gridSpacing;     /* grid step (grid method); grid filter size (mesh-variogram) */
    double meshVoxelSize;   /* mesh-variogram method: voxel size of the mesh points */
    double remeshSize;      /* mesh-variogram method: target edge length of the remeshing */
    int32_t lagCount;       /* number of lag classes; must not be negative */
    uint8_t reserved0[4];
    double lagWidth;        /* width of one lag class */
    double longCutOff;      /* long-wavelength Gaussian cut-off (L-filter) */
    double shortCutOff;     /* short-wavelength Gaussian cut-off (S-filter) */
    int32_t removeOutliers; /* mesh-variogram method: non-zero removes statistical outliers */
    uint8_t reserved1[12];
    int32_t useGridMethod;  /* non-zero: grid method; zero: mesh-variogram method */
    uint8_t reserved2[4];
} AnalysisRequest;

/* 80 bytes, written by the library. */
typedef struct AnalysisResult {
    double sa;                /* micrometres */
    double sq;                /* micrometres */
    double svr;               /* micrometres */
    uint64_t inputPointCount; /* count as passed in */
    uint64_t cloudPointCount; /* points of the working cloud after the last stage */
    uint64_t variogramCount;  /* entries of variogram and variogramFlags (= lagCount) */
    double* variogram;        /* per-lag values x 1000 */
    int64_t* variogramFlags;  /* one 1 per lag */
    uint64_t pointValueCount; /* entries of pointValues */
    double* pointValues;      /* per-point values x 1000 (millimetres) */
} AnalysisResult;

/* Analyses `count` points. Returns 0 on success, 1 on any failure. On argument
   errors (null result, null points with count > 0, null request) the record is
   left untouched; on every other failure it is all zero. */
KV_EXPORT int32_t kv_analyze_points(const double* points, uint64_t count,
                                    const AnalysisRequest* request, AnalysisResult* result);

/* The calling thread's last error text; empty until a call on this thread has
   failed. Valid until the next failing call on this thread; do not free. */
KV_EXPORT const char* kv_last_error(void);

/* Releases the arrays a result owns and zeroes all 80 bytes. Null is ignored;
   a second call on the same record is harmless. */
KV_EXPORT void kv_free_result(AnalysisResult* result);

#ifdef __cplusplus
}

static_assert(sizeof(AnalysisRequest) == 80, "AnalysisRequest must be 80 bytes");
static_assert(offsetof(AnalysisRequest, meshVoxelSize) == 8, "layout");
static_assert(offsetof(AnalysisRequest, remeshSize) == 16, "layout");
static_assert(offsetof(AnalysisRequest, lagCount) == 24, "layout");
static_assert(offsetof(AnalysisRequest, lagWidth) == 32, "layout");
static_assert(offsetof(AnalysisRequest, longCutOff) == 40, "layout");
static_assert(offsetof(AnalysisRequest, shortCutOff) == 48, "layout");
static_assert(offsetof(AnalysisRequest, removeOutliers) == 56, "layout");
static_assert(offsetof(AnalysisRequest, useGridMethod) == 72, "layout");
static_assert(sizeof(AnalysisResult) == 80, "AnalysisResult must be 80 bytes");
static_assert(offsetof(AnalysisResult, svr) == 16, "layout");
static_assert(offsetof(AnalysisResult, inputPointCount) == 24, "layout");
static_assert(offsetof(AnalysisResult, cloudPointCount) == 32, "layout");
static_assert(offsetof(AnalysisResult, variogramCount) == 40, "layout");
static_assert(offsetof(AnalysisResult, variogram) == 48, "layout");
static_assert(offsetof(AnalysisResult, variogramFlags) == 56, "layout");
static_assert(offsetof(AnalysisResult, pointValueCount) == 64, "layout");
static_assert(offsetof(AnalysisResult, pointValues) == 72, "layout");
#endif

/* ---- Scan files ------------------------------------------------------------
 * Reading a scan file into the point array that kv_analyze_points takes. */
#ifdef __cplusplus
extern "C" {
#endif

/* Reads the scan at `path` into a new array of `*count` points (x, y, z
   doubles, millimetres) that the caller releases with kv_free_points. The
   format follows the extension, in any letter case: .pcd, .ply, .stl (mesh
   vertices) through the PCL loaders; .xyz, .csv, .txt, .asc as text columns
   (3, 4, or 6 and more per line; the first three are x, y, z); .x3p height
   maps. `unitScaleToMm` converts the file's coordinates to millimetres (1000
   for metres, 1 for millimetres, 0.001 for micrometres, 25.4 for inches); X3P
   files record metres and ignore it. Points without finite coordinates are
   left out; `skippedCount` (may be null) receives their number. Returns 0 on
   success, 1 on failure (kv_last_error() gives the text) with `*points` null
   and `*count` 0; a file with no usable point is a failure, and so is a
   scale that is not a finite positive number. A null path, points or count
   gives "Invalid native API arguments". Threads may read at the same time. */
KV_EXPORT int32_t kv_read_scan(const char* path, double unitScaleToMm, double** points,
                               uint64_t* count, uint64_t* skippedCount);

/* Releases an array from kv_read_scan; null is ignored. */
KV_EXPORT void kv_free_points(double* points);

#ifdef __cplusplus
}
#endif

#endif
