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

/* What an analysis evaluated, beside its result. Written by
   kv_analyze_points_report; the arrays belong to the record until
   kv_free_report(). Lengths in millimetres, areas in square millimetres, times
   in seconds. Fields that do not apply to the method that ran are zero (the
   grid fields for the mesh-variogram method). 248 bytes. */
typedef struct EvaluationReport {
    /* The evaluated height grid: pointValues of the result hold its cells row
       by row (cell (i, j) at j * gridColumns + i, i along x), so they can be
       drawn as a height map of gridColumns x gridRows cells. */
    uint64_t gridColumns;
    uint64_t gridRows;
    double gridStep;          /* mm between cell centres */
    double gridExtentX;       /* mm, gridColumns * gridStep */
    double gridExtentY;       /* mm, gridRows * gridStep */
    double evaluatedArea;     /* mm^2, gridExtentX * gridExtentY; with the measured-cells
                                 statistics the measured cells' area */
    /* The lattice laid over the levelled scan before cropping. */
    uint64_t latticeColumns;
    uint64_t latticeRows;
    uint64_t sampledCellCount; /* lattice cells where the scan's surface was found */
    double footprintArea;      /* mm^2, sampledCellCount cells: the scan's footprint */
    double evaluatedShare;     /* measured (not filled) evaluated cells / sampledCellCount */
    uint64_t croppedColumns;   /* border lines removed by cropping (measured-cells
                                  statistics: lines without a measurement), along x, y */
    uint64_t croppedRows;
    /* Hole filling: cells of the evaluated grid whose height was extrapolated;
       with the measured-cells statistics, the cells without a measurement,
       which take part in no value (nothing is filled). */
    uint64_t filledCellCount;
    double filledShare;        /* filledCellCount / (gridColumns * gridRows), 0 .. 1 */
    uint64_t cellFlagCount;    /* entries of filledCells (= gridColumns * gridRows) */
    uint8_t* filledCells;      /* 1 for a filled cell, 0 for a measured one; cell order */
    /* Point pairs of each lag class; a class without pairs counts as 0 in Svr. */
    uint64_t lagCount;         /* entries of lagPairCounts */
    double* lagPairCounts;
    /* Conditioning. */
    uint64_t thinnedPointCount; /* points after voxel thinning */
    /* Wall-clock time of each stage. */
    double secondsCentring;
    double secondsThinning;
    double secondsLevelling;
    double secondsMeshing;
    double secondsSampling;
    double secondsCropping;
    double secondsHoleFilling;
    double secondsFiltering;
    double secondsRoughness;
    double secondsMeshVariogram; /* the whole mesh-variogram method */
    double secondsTotal;         /* the whole call */
} EvaluationReport;

/* Receives one progress line of the library, without its line end. `stream`
   is 1 for lines meant for standard output, 2 for standard error. */
typedef void (*KvProgressCallback)(int stream, const char* line, void* user);

/* Analyses `count` points. Returns 0 on success, 1 on any failure. On argument
   errors (null result, null points with count > 0, null request) the record is
   left untouched; on every other failure it is all zero. */
KV_EXPORT int32_t kv_analyze_points(const double* points, uint64_t count,
                                    const AnalysisRequest* request, AnalysisResult* result);

/* kv_analyze_points that also fills `report`. Status, result and error text
   are those of kv_analyze_points; a null `report` is an argument error. On
   every failure except the argument errors both records are all zero. */
KV_EXPORT int32_t kv_analyze_points_report(const double* points, uint64_t count,
                                           const AnalysisRequest* request,
                                           AnalysisResult* result, EvaluationReport* report);

/* The calling thread's last error text; empty until a call on this thread has
   failed. Valid until the next failing call on this thread; do not free. */
KV_EXPORT const char* kv_last_error(void);

/* Releases the arrays a result owns and zeroes all 80 bytes. Null is ignored;
   a second call on the same record is harmless. */
KV_EXPORT void kv_free_result(AnalysisResult* result);

/* Releases the arrays a report owns and zeroes the record. Null is ignored;
   a second call on the same record is harmless. */
KV_EXPORT void kv_free_report(EvaluationReport* report);

/* Sends every progress line of the library, from any thread, to `callback`
   with `user`; NULL restores the default (standard output and standard
   error). Lines arrive whole and one at a time, possibly on the library's
   worker threads; when this returns, the previous callback is no longer
   running. The callback must not throw or unwind. Lines of stream 1 that
   start with "Milestone: " mark the steps of a long call (the edges of a
   scan found, a section begun), worth showing a user who does not follow
   the other lines. */
KV_EXPORT void kv_set_progress_callback(KvProgressCallback callback, void* user);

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
static_assert(sizeof(EvaluationReport) == 248, "EvaluationReport must be 248 bytes");
static_assert(offsetof(EvaluationReport, gridStep) == 16, "layout");
static_assert(offsetof(EvaluationReport, evaluatedArea) == 40, "layout");
static_assert(offsetof(EvaluationReport, latticeColumns) == 48, "layout");
static_assert(offsetof(EvaluationReport, footprintArea) == 72, "layout");
static_assert(offsetof(EvaluationReport, evaluatedShare) == 80, "layout");
static_assert(offsetof(EvaluationReport, croppedColumns) == 88, "layout");
static_assert(offsetof(EvaluationReport, filledCellCount) == 104, "layout");
static_assert(offsetof(EvaluationReport, filledShare) == 112, "layout");
static_assert(offsetof(EvaluationReport, cellFlagCount) == 120, "layout");
static_assert(offsetof(EvaluationReport, filledCells) == 128, "layout");
static_assert(offsetof(EvaluationReport, lagCount) == 136, "layout");
static_assert(offsetof(EvaluationReport, lagPairCounts) == 144, "layout");
static_assert(offsetof(EvaluationReport, thinnedPointCount) == 152, "layout");
static_assert(offsetof(EvaluationReport, secondsCentring) == 160, "layout");
static_assert(offsetof(EvaluationReport, secondsMeshVariogram) == 232, "layout");
static_assert(offsetof(EvaluationReport, secondsTotal) == 240, "layout");
#endif

/* ---- Profiles -----------------------------------------------------------------
 * How the grid method turns a scan into its height grid, and which cells its
 * statistics take. The "legacy" profile is what kv_analyze_points does; the
 * "measured" profile treats the scan as the height field it is: it meshes the
 * points in their plane, turns the grid to the footprint, fills holes
 * harmonically and takes the statistics over measured cells only. Every
 * choice can also be set on its own. */
#ifdef __cplusplus
extern "C" {
#endif

enum { KV_PROFILE_LEGACY = 0, KV_PROFILE_MEASURED = 1 };
/* Advancing-front reconstruction of the thinned points, sampled by vertical
   probes that take a height only where they meet exactly one triangle; or a
   triangulation in the plane of the scan (the lattice itself for lattice
   input), where a probe through a shared edge or vertex takes that height. */
enum { KV_MESHER_ADVANCING_FRONT = 0, KV_MESHER_HEIGHT_FIELD = 1 };
/* Principal axes of the points as they come; or the fitted plane with its
   normal along the scan's own z axis and the grid turned in the plane to the
   footprint's minimum-area enclosing rectangle. */
enum { KV_FRAME_PRINCIPAL = 0, KV_FRAME_FOOTPRINT = 1 };
/* Missing cells: straight lines through four neighbours; or the harmonic
   (Laplace) interpolation of the measured cells around them. */
enum { KV_FILL_LINES = 0, KV_FILL_HARMONIC = 1 };
/* Sa, Sq and Svr over every cell of the cropped, filled grid; or the whole
   measured footprint: no crop, no fill, both Gaussian filters normalised over
   the measured cells, every value over measured cells only (for Svr, pairs
   of measured cells). With the measured cells and the height-field mesher a
   lattice asked for within 1 % of its own pitch keeps its pixels (plane
   subtracted vertically); on a coarser grid its points are taken as
   scattered points. */
enum { KV_STATISTICS_ALL_CELLS = 0, KV_STATISTICS_MEASURED_CELLS = 1 };

/* The mesh-variogram method's form: the advancing-front reconstruction of
   the mesh points, which may leave holes inside the form; or a form without
   holes: the triangulation of the mesh points in their principal plane where
   they are a height field over it, else the reconstruction with its holes
   closed; its points are thinned in their plane (as the grid method's
   measured profile thins them) rather than in cubic voxels, so a face lying
   on a voxel layer is not split by height. */
enum { KV_FORM_ADVANCING_FRONT = 0, KV_FORM_WITHOUT_HOLES = 1 };

/* 64 bytes. kv_default_options fills it for a profile; reserved bytes must
   be zero.
   diagnosticsDir: the folder (UTF-8 path, created when missing) that receives
   the intermediate files of the analysis under their own names: the
   mesh-variogram method's "globalMeshingVariogramDistance0.pcd" (each point
   projected onto the form, its signed distance in metres as z) and, when the
   process-wide saveClouds is set (settings.h), "Variogram.pcd" (the kept
   points' projections) and the advancing-front mesh "denseGrid.off". NULL or
   "" writes nothing, except what saveClouds and KELVORA_LEGACY_DIAGNOSTICS
   ask for, where they always wrote it. The field takes the last 8 of the
   bytes that were reserved, so a host that zeroes the record (as
   kv_default_options does) writes nothing. A file that cannot be written is
   named on standard error and costs only that file. The library reads the
   string during the call only; the ProfileReport's copy of the options holds
   NULL here. */
typedef struct AnalysisOptions {
    int32_t profile;         /* KV_PROFILE_*: the profile the choices came from */
    int32_t mesher;          /* KV_MESHER_* */
    int32_t frame;           /* KV_FRAME_* */
    int32_t fill;            /* KV_FILL_* */
    int32_t statistics;      /* KV_STATISTICS_* */
    int32_t removeSpikes;    /* grid method: non-zero removes points far off their neighbours */
    uint64_t latticeColumns; /* both non-zero: the points are a lattice, row by row, */
    uint64_t latticeRows;    /* and a point with a non-finite coordinate is not measured */
    int32_t form;            /* KV_FORM_*: the mesh-variogram method's form */
    uint8_t reserved[12];
    const char* diagnosticsDir; /* NULL or "" = write nothing; see above */
} AnalysisOptions;

/* What a profiled analysis did besides the EvaluationReport; the array
   belongs to the record until kv_free_profile_report(). 216 bytes. */
typedef struct ProfileReport {
    AnalysisOptions options;       /* the choices that ran */
    uint64_t measuredPointCount;   /* input points with finite coordinates */
    uint64_t spikeCount;           /* points removed as spikes */
    uint64_t triangleCount;        /* height-field triangles kept */
    uint64_t droppedTriangleCount; /* height-field triangles longer than edgeBound */
    double pointSpacing;           /* mm, median distance of a point to its nearest neighbour in the plane */
    double edgeBound;              /* mm, longest in-plane triangle edge kept */
    double inPlaneTurn;            /* degrees from the scan's x axis to the grid's x axis, about the normal */
    int32_t normalFlipped;         /* 1: the fitted normal was turned to the scan's z axis */
    int32_t latticeMeshed;         /* 1: the lattice itself was triangulated */
    uint64_t statisticsCellCount;  /* cells Sa and Sq were taken over */
    double secondsSpikes;          /* spike removal */
    /* The mesh-variogram method (zero for the grid method). */
    uint64_t meshPointCount;       /* points the form was built from */
    uint64_t formFacetCount;       /* triangles of the form the distances were taken to */
    uint64_t formHoleCount;        /* holes left inside that form */
    uint64_t closedHoleCount;      /* holes closed before the distances were taken */
    uint64_t keptNearHoleCount;    /* kept points whose closest form point lies on a hole's rim */
    double suggestedMeshVoxelSize; /* mm; non-zero when the form has fewer than 300 points or
                                      facets: the mesh voxel and remeshing length that give
                                      about 1000 points over the scan (grid step at most half) */
    int32_t formHeightField;       /* 1: the form is the triangulation in the points' plane */
    uint8_t reserved1[4];
    uint64_t distanceMapCount;     /* kept points: entries of the result's pointValues */
    double* distanceMap;           /* x, y (mm) of each kept point in the form's principal plane, in
                                      the order of the result's pointValues (their distances) */
} ProfileReport;

/* The ISO 25178-2 areal parameters of the evaluated surface, over the cells
   the statistics take (measured cells, or every cell). NaN marks a parameter
   that is undefined for the input (for example Str on a grid shorter than its
   autocorrelation needs) or for the method: the mesh-variogram method gives
   the height parameters (Sa to Sku) of its distances only.
   992 bytes. */
typedef struct SurfaceParameters {
    double sa;               /* µm, arithmetic mean height */
    double sq;               /* µm, root mean square height */
    double sp;               /* µm, highest peak */
    double sv;               /* µm, deepest valley (positive) */
    double sz;               /* µm, Sp + Sv */
    double ssk;              /* skewness */
    double sku;              /* kurtosis */
    double sdq;              /* root mean square gradient (slope, m/m) */
    double sdr;              /* %, developed interfacial area ratio */
    double sal;              /* mm, autocorrelation length at s = 0.2 */
    double str;              /* texture aspect ratio, 0 .. 1 */
    int32_t strIsUpperBound; /* 1: some direction did not decay within the grid */
    uint8_t reserved0[4];
    double stdDegrees;       /* texture direction, counter-clockwise from the grid's x axis, 0 .. 180 */
    double sk;               /* µm, core height */
    double spk;              /* µm, reduced peak height */
    double svk;              /* µm, reduced valley depth */
    double smr1;             /* %, peak material ratio */
    double smr2;             /* %, valley material ratio */
    double vmp;              /* µm³/µm², peak material volume at 10 % */
    double vmc;              /* µm³/µm², core material volume, 10 % .. 80 % */
    double vvc;              /* µm³/µm², core void volume, 10 % .. 80 % */
    double vvv;              /* µm³/µm², valley void volume at 80 % */
    uint64_t cellCount;      /* cells (or points) the parameters were taken over */
    double materialRatioCurve[101]; /* µm, height at material ratio 0, 1, ..., 100 % */
} SurfaceParameters;

/* Fills `options` with the choices of `profile` (KV_PROFILE_LEGACY or
   KV_PROFILE_MEASURED), no spike removal and no lattice. Returns 0, or 1 for
   an unknown profile or a null pointer (kv_last_error() gives the text). */
KV_EXPORT int32_t kv_default_options(int32_t profile, AnalysisOptions* options);

/* kv_analyze_points with the grid method's choices in `options`; `report`,
   `profileReport` and `parameters` may be null (the areal parameters are
   computed only when asked for). With the legacy profile's choices and no
   lattice the result is that of kv_analyze_points bit for bit. The
   mesh-variogram method takes the form choice and ignores the others
   (lattice points without a measurement are left out); `profileReport`
   then says what its form was and carries the distance map. Release it
   with kv_free_profile_report(). Status, records and error text behave as for
   kv_analyze_points_report; a null `options` is an argument error. */
KV_EXPORT int32_t kv_analyze_points_options(const double* points, uint64_t count,
                                            const AnalysisRequest* request,
                                            const AnalysisOptions* options,
                                            AnalysisResult* result, EvaluationReport* report,
                                            ProfileReport* profileReport,
                                            SurfaceParameters* parameters);

/* Releases the array a profile report owns and zeroes the record. Null is
   ignored; a second call on the same record is harmless. */
KV_EXPORT void kv_free_profile_report(ProfileReport* profileReport);

#ifdef __cplusplus
}
static_assert(sizeof(AnalysisOptions) == 64, "AnalysisOptions must be 64 bytes");
static_assert(offsetof(AnalysisOptions, form) == 40, "layout");
static_assert(offsetof(AnalysisOptions, removeSpikes) == 20, "layout");
static_assert(offsetof(AnalysisOptions, latticeColumns) == 24, "layout");
static_assert(offsetof(AnalysisOptions, latticeRows) == 32, "layout");
static_assert(offsetof(AnalysisOptions, diagnosticsDir) == 56, "layout");
static_assert(sizeof(ProfileReport) == 216, "ProfileReport must be 216 bytes");
static_assert(offsetof(ProfileReport, meshPointCount) == 144, "layout");
static_assert(offsetof(ProfileReport, suggestedMeshVoxelSize) == 184, "layout");
static_assert(offsetof(ProfileReport, formHeightField) == 192, "layout");
static_assert(offsetof(ProfileReport, distanceMap) == 208, "layout");
static_assert(offsetof(ProfileReport, measuredPointCount) == 64, "layout");
static_assert(offsetof(ProfileReport, pointSpacing) == 96, "layout");
static_assert(offsetof(ProfileReport, normalFlipped) == 120, "layout");
static_assert(offsetof(ProfileReport, statisticsCellCount) == 128, "layout");
static_assert(offsetof(ProfileReport, secondsSpikes) == 136, "layout");
static_assert(sizeof(SurfaceParameters) == 992, "SurfaceParameters must be 992 bytes");
static_assert(offsetof(SurfaceParameters, strIsUpperBound) == 88, "layout");
static_assert(offsetof(SurfaceParameters, stdDegrees) == 96, "layout");
static_assert(offsetof(SurfaceParameters, vvv) == 168, "layout");
static_assert(offsetof(SurfaceParameters, cellCount) == 176, "layout");
static_assert(offsetof(SurfaceParameters, materialRatioCurve) == 184, "layout");
#endif

/* ---- Sections ----------------------------------------------------------------
 * Cutting a scan into surface sections at its edges and measuring each one by
 * the mesh-variogram method. */
#ifdef __cplusplus
extern "C" {
#endif

/* One surface section. 40 bytes. */
typedef struct SectionSummary {
    uint64_t pointCount;     /* scan points assigned to the section */
    uint64_t evaluatedCount; /* of them after thinning, points with a valid distance to the form */
    double sa;               /* micrometres */
    double sq;               /* micrometres */
    double svr;              /* micrometres */
} SectionSummary;

/* Written by kv_analyze_sections; the arrays belong to the record until
   kv_free_sections(). 80 bytes. */
typedef struct SectionResult {
    /* Pooled over all sections: Sa and Sq over every evaluated point (each
       section weighs with its points), Svr from the pooled per-lag values. */
    double sa;                /* micrometres */
    double sq;                /* micrometres */
    double svr;               /* micrometres */
    uint64_t inputPointCount; /* count as passed in (entries of pointSections) */
    uint64_t edgePointCount;  /* points removed as edge points */
    uint64_t sectionCount;    /* entries of sections */
    SectionSummary* sections; /* largest section first */
    uint64_t variogramCount;  /* entries of variogram (= lagCount) */
    double* variogram;        /* pooled per-lag values x 1000 */
    int32_t* pointSections;   /* per input point: its section's index, or -1 for a point in no
                                 section (an edge point, or a piece under 5000 points) */
} SectionResult;

/* Finds the edges of the scan (points whose surface variation over 4.5 mm
   stands out), removes them, splits the rest into pieces more than 1 mm apart
   and evaluates every piece of at least 5000 points by the mesh-variogram
   method with the request's settings, as kv_analyze_points would (the
   request must select the mesh-variogram method). Points as for
   kv_analyze_points; at least 20. Returns 0 on success, 1 on any failure with
   the text in kv_last_error(); a scan without any section is a failure. On
   argument errors (null result, null points with count > 0, null request) the
   record is left untouched, on every other failure it is all zero. Writes no
   file. Threads may analyse at the same time. */
KV_EXPORT int32_t kv_analyze_sections(const double* points, uint64_t count,
                                      const AnalysisRequest* request, SectionResult* result);

/* Releases the arrays a section result owns and zeroes all 80 bytes. Null is
   ignored; a second call on the same record is harmless. */
KV_EXPORT void kv_free_sections(SectionResult* result);

#ifdef __cplusplus
}
static_assert(sizeof(SectionSummary) == 40, "SectionSummary must be 40 bytes");
static_assert(offsetof(SectionSummary, sa) == 16, "layout");
static_assert(offsetof(SectionSummary, svr) == 32, "layout");
static_assert(sizeof(SectionResult) == 80, "SectionResult must be 80 bytes");
static_assert(offsetof(SectionResult, inputPointCount) == 24, "layout");
static_assert(offsetof(SectionResult, edgePointCount) == 32, "layout");
static_assert(offsetof(SectionResult, sectionCount) == 40, "layout");
static_assert(offsetof(SectionResult, sections) == 48, "layout");
static_assert(offsetof(SectionResult, variogramCount) == 56, "layout");
static_assert(offsetof(SectionResult, variogram) == 64, "layout");
static_assert(offsetof(SectionResult, pointSections) == 72, "layout");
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

/* kv_read_scan that keeps a lattice: for a scan that is one (X3P height
   maps, organised PCD files) every cell comes back, row by row, a cell
   without a measurement as NaN coordinates, with `*columns` x `*rows` =
   `*count`; `skippedCount` counts those cells. Other scans come back as from
   kv_read_scan, with `*columns` and `*rows` 0. Null `columns` or `rows` are
   argument errors. */
KV_EXPORT int32_t kv_read_scan_lattice(const char* path, double unitScaleToMm, double** points,
                                       uint64_t* count, uint64_t* skippedCount,
                                       uint64_t* columns, uint64_t* rows);

/* The warnings of the calling thread's last kv_read_scan or
   kv_read_scan_lattice: what the reader found wrong without refusing the
   file (an X3P whose main.xml does not match its md5checksum.hex), each
   naming the file and ending in a line end; "" when there were none or the
   read failed. The text stays valid until the thread's next read. */
KV_EXPORT const char* kv_last_read_warnings(void);

/* Releases an array from kv_read_scan; null is ignored. */
KV_EXPORT void kv_free_points(double* points);

#ifdef __cplusplus
}
#endif

#endif
