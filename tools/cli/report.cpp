#include "report.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace cli {
namespace {

std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) return std::isnan(value) ? "n/a" : "inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A length or area with the digits it has, up to six significant ones: a
// fixed number of decimals would print a 0.0005 mm step as 0.001 or 0.000.
std::string length(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "n/a" : "inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string percent(double share) { return fixed(share * 100.0, 2) + " %"; }

std::string padLeft(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The mesh method's form: which one ran and what it came to.
void printForm(std::ostream& out, const AnalysisReport& report) {
  const ProfileReport& p = *report.profile;
  const AnalysisOptions& o = p.options;
  out << "Profile     " << profileName(o.profile) << ": form " << formName(o.form) << "\n";
  out << "Form        ";
  if (p.formHeightField != 0) {
    out << "triangulation of the mesh points in their plane: ";
  } else if (o.form == KV_FORM_WITHOUT_HOLES) {
    out << "advancing-front form, " << p.closedHoleCount
        << (p.closedHoleCount == 1 ? " hole" : " holes") << " closed: ";
  } else {
    out << "advancing-front form: ";
  }
  out << p.meshPointCount << " mesh points, " << p.formFacetCount << " facets";
  if (o.form == KV_FORM_ADVANCING_FRONT) {
    out << ", " << p.formHoleCount << (p.formHoleCount == 1 ? " hole" : " holes") << " left open";
  }
  out << "\n";
  if (p.keptNearHoleCount > 0) {
    out << "            " << p.keptNearHoleCount << " of " << report.keptPoints
        << " kept points take their distance to a hole's rim\n";
  }
  if (p.suggestedMeshVoxelSize > 0.0) {
    out << "            too coarse for the scan: a mesh voxel and remesh size of about "
        << length(p.suggestedMeshVoxelSize) << " mm suit it\n";
  }
}

}  // namespace

const ParameterField kParameterFields[19] = {
    {"Sp", "sp_um", "µm", &SurfaceParameters::sp, true},
    {"Sv", "sv_um", "µm", &SurfaceParameters::sv, true},
    {"Sz", "sz_um", "µm", &SurfaceParameters::sz, true},
    {"Ssk", "ssk", "", &SurfaceParameters::ssk, true},
    {"Sku", "sku", "", &SurfaceParameters::sku, true},
    {"Sdq", "sdq", "", &SurfaceParameters::sdq, false},
    {"Sdr", "sdr_percent", "%", &SurfaceParameters::sdr, false},
    {"Sal", "sal_mm", "mm", &SurfaceParameters::sal, false},
    {"Str", "str", "", &SurfaceParameters::str, false},
    {"Std", "std_deg", "°", &SurfaceParameters::stdDegrees, false},
    {"Sk", "sk_um", "µm", &SurfaceParameters::sk, false},
    {"Spk", "spk_um", "µm", &SurfaceParameters::spk, false},
    {"Svk", "svk_um", "µm", &SurfaceParameters::svk, false},
    {"Smr1", "smr1_percent", "%", &SurfaceParameters::smr1, false},
    {"Smr2", "smr2_percent", "%", &SurfaceParameters::smr2, false},
    {"Vmp", "vmp_um3_per_um2", "µm³/µm²", &SurfaceParameters::vmp, false},
    {"Vmc", "vmc_um3_per_um2", "µm³/µm²", &SurfaceParameters::vmc, false},
    {"Vvc", "vvc_um3_per_um2", "µm³/µm²", &SurfaceParameters::vvc, false},
    {"Vvv", "vvv_um3_per_um2", "µm³/µm²", &SurfaceParameters::vvv, false}};

std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      quoted += '\\';
      quoted += ch;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      quoted += escaped;
    } else {
      quoted += ch;
    }
  }
  return quoted + "\"";
}

void printTable(std::ostream& out, const AnalysisReport& report, bool allParameters) {
  const AnalysisSettings& s = report.settings;
  out << "Scan        " << report.scanPath << "\n";
  if (report.generated) {
    const GeneratedSurface& g = *report.generated;
    out << "Generated   " << length(g.sizeXMm) << " mm x " << length(g.sizeYMm) << " mm at "
        << length(g.spacingMm) << " mm spacing, tilted " << length(g.tiltYDegrees) << "° and "
        << length(g.tiltXDegrees) << "°\n";
    out << "            waviness " << length(g.wavinessAmplitudeUm) << " µm at "
        << length(g.wavinessWavelengthMm) << " mm wavelength (form, removed by the filters)\n";
    out << "            random roughness " << fixed(g.randomRmsUm, 1) << " µm RMS at "
        << length(g.randomWavelengthMinMm) << " .. " << length(g.randomWavelengthMaxMm)
        << " mm, noise " << fixed(g.noiseRmsUm, 1) << " µm RMS\n";
    out << "            ragged outline up to " << length(g.outlineDepthMm) << " mm deep, "
        << g.holes.size() << (g.holes.size() == 1 ? " hole" : " holes");
    for (std::size_t k = 0; k < g.holes.size(); ++k) {
      out << (k == 0 ? " (radius " : ", ") << length(g.holes[k].radiusMm) << " mm";
    }
    out << (g.holes.empty() ? "" : ")") << "\n";
  }
  if (report.recipe) {
    out << "Method      recipe " << report.recipe->name
        << ": mesh-variogram on a Gaussian grid form, first thinning " << length(s.gridStepMm)
        << " mm, mesh voxel " << length(s.meshVoxelMm) << " mm, lambda_s "
        << length(s.lambdaSMm) << " mm, lambda_c " << length(s.lambdaCMm) << " mm\n";
    out << "Diagnostics " << report.recipe->diagnosticsDir << "\n";
  } else {
    out << "Method      " << methodName(s.method) << ": grid step " << length(s.gridStepMm);
    if (s.method == Method::Mesh) {
      out << " mm, mesh voxel " << length(s.meshVoxelMm) << " mm, remesh " << length(s.remeshMm)
          << " mm" << (s.removeOutliers ? ", outliers removed" : "") << "\n";
    } else {
      out << " mm, lambda_s " << length(s.lambdaSMm) << " mm, lambda_c " << length(s.lambdaCMm)
          << " mm\n";
    }
  }
  if (report.profile && s.method == Method::Grid) {
    const ProfileReport& p = *report.profile;
    const AnalysisOptions& o = p.options;
    out << "Profile     " << profileName(o.profile) << ": " << mesherName(o.mesher) << " mesh, "
        << frameName(o.frame) << " frame";
    if (o.frame == 1) {
      out << " (grid turned " << fixed(p.inPlaneTurn + 0.0, 1) << "°"
          << (p.normalFlipped ? ", normal turned to the scan's z" : "") << ")";
    }
    out << ", " << fillName(o.fill) << " fill, filled cells "
        << (o.statistics == 1 ? "excluded from" : "included in") << " the statistics\n";
    if (o.mesher == 1) {
      out << "Mesh        " << p.triangleCount << " triangles"
          << (p.latticeMeshed ? " of the scan's lattice" : "") << ", " << p.droppedTriangleCount
          << " dropped with edges over " << length(p.edgeBound) << " mm (point spacing "
          << length(p.pointSpacing) << " mm)\n";
    }
    if (o.removeSpikes != 0) out << "Spikes      " << p.spikeCount << " points removed\n";
  }
  if (report.profile && s.method == Method::Mesh) printForm(out, report);
  out << "Points      " << report.readPoints << " read";
  if (report.skippedPoints > 0) out << " (" << report.skippedPoints << " non-finite skipped)";
  out << ", " << report.analysedPoints << " analysed\n";
  if (report.grid) {
    const EvaluatedGrid& g = *report.grid;
    out << "Evaluated   " << length(g.extentXMm) << " mm x " << length(g.extentYMm) << " mm ("
        << g.columns << " x " << g.rows << " cells of " << length(g.stepMm) << " mm), "
        << fixed(g.areaMm2, 2) << " mm²\n";
    out << "            " << percent(g.evaluatedShare) << " of the scan's footprint of "
        << fixed(g.footprintAreaMm2, 2) << " mm²";
    if (g.croppedColumns + g.croppedRows > 0) {
      out << " (cropping removed " << g.croppedColumns << " columns and " << g.croppedRows
          << " rows)";
    }
    out << "\n";
    out << "Filled      " << g.filledCells << " cells (" << percent(g.filledShare)
        << ") got their height from hole filling\n";
    out << "Heights     measured " << fixed(g.measuredMinUm, 1) << " .. "
        << fixed(g.measuredMaxUm, 1) << " µm";
    if (g.filledCells > 0) {
      out << ", filled " << fixed(g.filledMinUm, 1) << " .. " << fixed(g.filledMaxUm, 1) << " µm";
    }
    out << " (band-passed)\n";
  }
  out << "\n";
  const auto roughnessRow = [&](const char* name, double value) {
    out << name;
    if (report.recipe && std::isnan(value)) {
      out << "not computed by the recipe\n";
    } else {
      out << padLeft(fixed(value, 3), 10) << " µm\n";
    }
  };
  roughnessRow("Sa          ", report.saUm);
  roughnessRow("Sq          ", report.sqUm);
  roughnessRow("Svr         ", report.svrUm);
  if (report.parameters) {
    for (const ParameterField& field : kParameterFields) {
      if (!field.compact && !allParameters) continue;
      const double value = (*report.parameters).*field.member;
      std::string name = field.symbol;
      name.resize(12, ' ');
      out << name << padLeft(std::isfinite(value) ? fixed(value, 3) : "undefined", 10);
      if (*field.unit != '\0') out << " " << field.unit;
      if (field.member == &SurfaceParameters::str && report.parameters->strIsUpperBound != 0 &&
          std::isfinite(value)) {
        out << " (at most: the surface does not decorrelate within the grid in every direction)";
      }
      out << "\n";
    }
  }
  out << "\n";
  out << "Variogram   " << report.variogram.size() << " lag classes of " << length(s.lagWidthMm)
      << " mm\n";
  out << "  class     from mm     to mm    value µm\n";
  bool emptyClasses = false;
  for (std::size_t k = 0; k < report.variogram.size(); ++k) {
    const LagClass& lag = report.variogram[k];
    const bool noPairs = lag.pairs <= 0.0;
    emptyClasses = emptyClasses || noPairs;
    out << padLeft(std::to_string(k), 7) << padLeft(length(lag.fromMm), 12)
        << padLeft(length(lag.toMm), 10)
        << padLeft(noPairs ? "no pairs" : fixed(lag.valueUm, 3), 12) << "\n";
  }
  if (emptyClasses) out << "  (a class without pairs counts as 0 in Svr)\n";
  out.flush();
}

void printJsonError(std::ostream& out, const std::string& message, int exitStatus) {
  out << "{\n  \"error\": " << jsonString(message) << ",\n  \"exit_status\": " << exitStatus
      << "\n}\n";
  out.flush();
}

void printJson(std::ostream& out, const AnalysisReport& report) {
  const AnalysisSettings& s = report.settings;
  out << "{\n";
  out << "  \"scan\": " << jsonString(report.scanPath) << ",\n";
  if (report.generated) {
    const GeneratedSurface& g = *report.generated;
    out << "  \"generated_surface\": {\"size_x_mm\": " << jsonNumber(g.sizeXMm)
        << ", \"size_y_mm\": " << jsonNumber(g.sizeYMm)
        << ", \"spacing_mm\": " << jsonNumber(g.spacingMm)
        << ", \"tilt_x_deg\": " << jsonNumber(g.tiltXDegrees)
        << ", \"tilt_y_deg\": " << jsonNumber(g.tiltYDegrees)
        << ", \"waviness_amplitude_um\": " << jsonNumber(g.wavinessAmplitudeUm)
        << ", \"waviness_wavelength_mm\": " << jsonNumber(g.wavinessWavelengthMm)
        << ", \"random_roughness_rms_um\": " << jsonNumber(g.randomRmsUm)
        << ", \"random_wavelength_min_mm\": " << jsonNumber(g.randomWavelengthMinMm)
        << ", \"random_wavelength_max_mm\": " << jsonNumber(g.randomWavelengthMaxMm)
        << ", \"noise_rms_um\": " << jsonNumber(g.noiseRmsUm)
        << ", \"outline_depth_mm\": " << jsonNumber(g.outlineDepthMm) << ", \"holes\": [";
    for (std::size_t k = 0; k < g.holes.size(); ++k) {
      out << (k == 0 ? "" : ", ") << "{\"centre_x_mm\": " << jsonNumber(g.holes[k].centreXMm)
          << ", \"centre_y_mm\": " << jsonNumber(g.holes[k].centreYMm)
          << ", \"radius_mm\": " << jsonNumber(g.holes[k].radiusMm) << "}";
    }
    out << "]},\n";
  }
  out << "  \"method\": " << jsonString(methodName(s.method)) << ",\n";
  if (report.recipe) {
    out << "  \"recipe\": " << jsonString(report.recipe->name) << ",\n";
    out << "  \"diagnostics_dir\": " << jsonString(report.recipe->diagnosticsDir) << ",\n";
  }
  out << "  \"parameters\": {\"grid_step_mm\": " << jsonNumber(s.gridStepMm)
      << ", \"lag_count\": " << s.lagCount << ", \"lag_width_mm\": " << jsonNumber(s.lagWidthMm)
      << ", \"lambda_s_mm\": " << jsonNumber(s.lambdaSMm)
      << ", \"lambda_c_mm\": " << jsonNumber(s.lambdaCMm)
      << ", \"mesh_voxel_mm\": " << jsonNumber(s.meshVoxelMm)
      << ", \"remesh_mm\": " << jsonNumber(s.remeshMm)
      << ", \"remove_outliers\": " << (s.removeOutliers ? "true" : "false") << "},\n";
  if (report.profile && s.method == Method::Grid) {
    const ProfileReport& p = *report.profile;
    const AnalysisOptions& o = p.options;
    out << "  \"profile\": {\"name\": " << jsonString(profileName(o.profile))
        << ", \"mesher\": " << jsonString(mesherName(o.mesher))
        << ", \"frame\": " << jsonString(frameName(o.frame))
        << ", \"fill\": " << jsonString(fillName(o.fill))
        << ", \"filled\": " << jsonString(filledName(o.statistics))
        << ", \"remove_spikes\": " << (o.removeSpikes != 0 ? "true" : "false")
        << ", \"spikes_removed\": " << p.spikeCount
        << ", \"lattice_meshed\": " << (p.latticeMeshed != 0 ? "true" : "false")
        << ", \"triangles\": " << p.triangleCount
        << ", \"dropped_triangles\": " << p.droppedTriangleCount
        << ", \"point_spacing_mm\": " << jsonNumber(p.pointSpacing)
        << ", \"edge_bound_mm\": " << jsonNumber(p.edgeBound)
        << ", \"in_plane_turn_deg\": " << jsonNumber(p.inPlaneTurn)
        << ", \"normal_flipped\": " << (p.normalFlipped != 0 ? "true" : "false")
        << ", \"statistics_cells\": " << p.statisticsCellCount << "},\n";
  }
  if (report.profile && s.method == Method::Mesh) {
    const ProfileReport& p = *report.profile;
    const AnalysisOptions& o = p.options;
    out << "  \"profile\": {\"name\": " << jsonString(profileName(o.profile))
        << ", \"form\": " << jsonString(formName(o.form))
        << ", \"height_field_form\": " << (p.formHeightField != 0 ? "true" : "false")
        << ", \"mesh_points\": " << p.meshPointCount << ", \"form_facets\": " << p.formFacetCount
        << ", \"form_holes\": " << p.formHoleCount << ", \"closed_holes\": " << p.closedHoleCount
        << ", \"kept_points\": " << report.keptPoints
        << ", \"kept_near_hole\": " << p.keptNearHoleCount << ", \"suggested_mesh_voxel_mm\": "
        << (p.suggestedMeshVoxelSize > 0.0 ? jsonNumber(p.suggestedMeshVoxelSize) : "null")
        << "},\n";
  }
  out << "  \"points_read\": " << report.readPoints << ",\n";
  out << "  \"points_skipped\": " << report.skippedPoints << ",\n";
  out << "  \"points_analysed\": " << report.analysedPoints << ",\n";
  if (report.grid) {
    const EvaluatedGrid& g = *report.grid;
    out << "  \"evaluated_grid\": {\"columns\": " << g.columns << ", \"rows\": " << g.rows
        << ", \"step_mm\": " << jsonNumber(g.stepMm)
        << ", \"extent_x_mm\": " << jsonNumber(g.extentXMm)
        << ", \"extent_y_mm\": " << jsonNumber(g.extentYMm)
        << ", \"cropped_columns\": " << g.croppedColumns
        << ", \"cropped_rows\": " << g.croppedRows << "},\n";
    out << "  \"evaluated_area_mm2\": " << jsonNumber(g.areaMm2) << ",\n";
    out << "  \"footprint_area_mm2\": " << jsonNumber(g.footprintAreaMm2) << ",\n";
    out << "  \"evaluated_share\": " << jsonNumber(g.evaluatedShare) << ",\n";
    out << "  \"filled_cells\": " << g.filledCells << ",\n";
    out << "  \"filled_share\": " << jsonNumber(g.filledShare) << ",\n";
    out << "  \"measured_height_range_um\": [" << jsonNumber(g.measuredMinUm) << ", "
        << jsonNumber(g.measuredMaxUm) << "],\n";
    if (g.filledCells > 0) {
      out << "  \"filled_height_range_um\": [" << jsonNumber(g.filledMinUm) << ", "
          << jsonNumber(g.filledMaxUm) << "],\n";
    }
  }
  out << "  \"sa_um\": " << jsonNumber(report.saUm) << ",\n";
  out << "  \"sq_um\": " << jsonNumber(report.sqUm) << ",\n";
  out << "  \"svr_um\": " << jsonNumber(report.svrUm) << ",\n";
  if (report.parameters) {
    const SurfaceParameters& p = *report.parameters;
    out << "  \"areal_parameters\": {";
    for (const ParameterField& field : kParameterFields) {
      out << "\"" << field.key << "\": " << jsonNumber(p.*field.member) << ", ";
    }
    out << "\"str_is_upper_bound\": " << (p.strIsUpperBound != 0 ? "true" : "false")
        << ", \"cells\": " << p.cellCount << ", \"material_ratio_curve_um\": [";
    constexpr std::size_t kSamples = sizeof p.materialRatioCurve / sizeof(double);
    for (std::size_t k = 0; k < kSamples; ++k) {
      out << (k == 0 ? "" : ", ") << jsonNumber(p.materialRatioCurve[k]);
    }
    out << "]},\n";
  }
  out << "  \"variogram\": [";
  for (std::size_t k = 0; k < report.variogram.size(); ++k) {
    const LagClass& lag = report.variogram[k];
    out << (k == 0 ? "\n" : ",\n") << "    {\"class\": " << k
        << ", \"from_mm\": " << jsonNumber(lag.fromMm) << ", \"to_mm\": " << jsonNumber(lag.toMm)
        << ", \"value_um\": " << (lag.pairs <= 0.0 ? "null" : jsonNumber(lag.valueUm))
        << ", \"pairs\": " << jsonNumber(lag.pairs) << "}";
  }
  out << (report.variogram.empty() ? "]\n" : "\n  ]\n");
  out << "}\n";
  out.flush();
}

}  // namespace cli
