/* What the library says of settings and scans, as data: every host prints
   these texts as they are, so the command-line tool and the Python package
   give the same words, figures and suggestions. */
#ifndef KELVORA_SETTINGS_ADVICE_H
#define KELVORA_SETTINGS_ADVICE_H

#include <stdint.h>

#include "kelvora/kelvora.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KV_ADVICE_MESH_IGNORES_CUT_OFFS = 1, /* cut-offs given to the mesh method */
    KV_ADVICE_GRID_STEP_TOO_FINE = 2,    /* value: grid step; suggested: the point spacing */
    KV_ADVICE_CUT_OFF_BEYOND_SCAN = 3,   /* value: λc; suggested: a usual cut-off, 0 if none fits */
    KV_ADVICE_LAGS_BEYOND_SCAN = 4,      /* value: lag width; suggested: the widest that fits */
    KV_ADVICE_FORM_TOO_COARSE = 5,       /* value: mesh voxel; suggested: mesh voxel and remesh size */
    KV_ADVICE_KEPT_NEAR_HOLES = 6,       /* value: kept points near a hole; suggested: 0 */
    KV_ADVICE_UNITS = 7,                 /* value: the larger extent; suggested: mm per unit of a
                                            fitting unit, 0 if none fits */
    KV_ADVICE_SHORT_CUT_OFF_UNDER_GRID = 8, /* value: λs; suggested: a cut-off of three grid steps
                                               or more */
    KV_ADVICE_GRID_STEP_TOO_COARSE = 9   /* value: grid step; suggested: a step that keeps the
                                            scan's detail */
};

typedef struct KvAdvice {
    int32_t kind;        /* KV_ADVICE_* */
    uint8_t reserved0[4];
    double value;        /* mm unless the kind says otherwise */
    double suggested;    /* mm unless the kind says otherwise */
    char* text;          /* one sentence, no trailing full stop */
} KvAdvice;

typedef struct KvAdviceList {
    uint64_t count;
    KvAdvice* items;
} KvAdviceList;

/* Settings of `request` that do not fit the points (x, y, z in mm; NaN
   coordinates are left out): a grid step much finer or much coarser than
   the point spacing, a short cut-off under three grid steps (the S-filter
   cannot act), a long cut-off larger than the scan, lag classes reaching
   beyond it, or
   cut-offs given (`cutOffsGiven` non-zero) to the mesh method, which ignores
   them. Returns 0 and fills `advice` (possibly empty; release it with
   kv_free_advice), or 1 with kv_last_error() for a null argument. */
KV_EXPORT int32_t kv_check_settings(const double* points, uint64_t count,
                                    const AnalysisRequest* request, int32_t cutOffsGiven,
                                    KvAdviceList* advice);

/* After a mesh-method analysis of `request`: advice when its form was too
   coarse to follow the scan (the profile report suggests a mesh voxel) and
   when kept points took their distance to the rim of a hole in the form.
   Empty for the grid method. Returns as kv_check_settings. */
KV_EXPORT int32_t kv_check_form(const AnalysisRequest* request, const AnalysisResult* result,
                                const ProfileReport* profileReport, KvAdviceList* advice);

/* Points read with the unit `units` ("m", "mm", "um" or "in") and scaled to
   mm: advice when their x-y footprint is implausible for a surface scan
   (outside 1 mm to 10 m), naming the unit that would make it plausible.
   Returns as kv_check_settings; an unknown unit is an argument error. */
KV_EXPORT int32_t kv_check_units(const double* points, uint64_t count, const char* units,
                                 KvAdviceList* advice);

/* Grid-method settings chosen from a scan (x, y, z in mm; points without
   finite coordinates are left out), for the settings a user did not give.
   The grid step is a lattice's pitch, else the smallest of 1, 2, 5 x 10^k at
   or above twice the median point spacing; lambdaC the largest of 0.08,
   0.25, 0.8, 2.5, 8, 25 mm (continued by decades) fitting three times along
   the footprint's shorter side, but at least three times lambdaS; lambdaS the smallest of 1, 2, 2.5, 5, 8 x
   10^k at or above the usual pairing with lambdaC (2.5 um up to 0.8 mm, 8 um
   at 2.5 mm, 25 um at 8 mm) and three grid steps; the lagCount classes reach
   a third of the shorter side, each at least two grid steps wide. */
typedef struct KvChosenSettings {
    double gridStep;        /* mm */
    double lambdaS;         /* mm */
    double lambdaC;         /* mm */
    double lagWidth;        /* mm */
    double pointSpacing;    /* mm: the lattice's pitch or the median point spacing */
    double shorterSide;     /* mm: the shorter side of the x-y footprint */
    int32_t latticePitch;   /* 1: gridStep is the lattice's pitch */
    uint8_t reserved[4];
} KvChosenSettings;

/* `latticeColumns` x `latticeRows` non-zero: the points are that lattice,
   row by row. The lengths `chosen` holds on entry (non-zero: given by the
   user) are kept, and the others chosen to fit them (lambdaS at least three
   of the given grid steps, lambdaC above a given lambdaS). Returns 0 and
   fills `chosen`, or 1 with kv_last_error() (null arguments, points that
   span no area) and `chosen` zeroed. */
KV_EXPORT int32_t kv_choose_settings(const double* points, uint64_t count,
                                     uint64_t latticeColumns, uint64_t latticeRows,
                                     int32_t lagCount, KvChosenSettings* chosen);

/* Releases the texts and items of a list and zeroes it; null is ignored. */
KV_EXPORT void kv_free_advice(KvAdviceList* advice);

#ifdef __cplusplus
}
static_assert(sizeof(KvAdvice) == 32, "KvAdvice must be 32 bytes");
static_assert(sizeof(KvChosenSettings) == 56, "KvChosenSettings must be 56 bytes");
#endif

#endif
