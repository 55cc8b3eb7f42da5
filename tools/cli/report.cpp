/*
 * Turns a finished AnalysisReport into text: aligned lines for a reader at a terminal, or one JSON
 * object for a program. The figures come from the report as they are, and the work here is
 * choosing which lines or members apply, rounding and wording. Both forms test the same optional
 * parts (generated surface, recipe, profile, grid, areal parameters) and leave out what the run
 * did not fill in. They also walk the same kParameterFields array, so symbols, keys and units stay
 * in step. The chosen-setting names in the report are matched here as text, so their spelling is
 * shared with the code that records them.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "number_text.h"

namespace cli {
namespace {

// A length or area with the digits it has, up to six significant ones: a
// fixed number of decimals would print a 0.0005 mm step as 0.001 or 0.000.
std::string length(double value) {
  // The C library may spell these values nan, -nan, inf or infinity depending on the platform, so
  // they get fixed words before snprintf sees them.
  if (!std::isfinite(value)) return std::isnan(value) ? "n/a" : "inf";
  char text[64];
  // %.6g drops trailing zeros and turns to an exponent for large values: 0.0005 stays 0.0005, 2.50
  // becomes 2.5 and 1234567 becomes 1.23457e+06. The longest such text is far below 64 bytes.
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Takes a fraction, not a percentage: a share of 0.9731 prints as 97.31 %.
std::string percent(double share) { return fixedText(share * 100.0, 2) + " %"; }

// A text that already fills the width comes back uncut, so a large number pushes its column out
// rather than losing digits. The size test also keeps the unsigned subtraction from wrapping.
// Width counts bytes, so callers pass plain ASCII text and add units such as µm after it: "0.412"
// at width 10 gets five spaces in front.
std::string padLeft(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The mesh method's form: which one ran and what it came to.
void printForm(std::ostream& out, const AnalysisReport& report) {
  // Dereferenced without a test: printTable calls this after checking that the profile is set and
  // the method is Mesh.
  const ProfileReport& p = *report.profile;
  const AnalysisOptions& o = p.options;
  out << "Profile     " << profileName(o.profile) << ": form " << formName(o.form) << "\n";
  out << "Form        ";
  // What actually ran comes before what was asked for: a height-field form is named as a
  // triangulation whatever form option was set.
  if (p.formHeightField != 0) {
    out << "triangulation of the mesh points in their plane: ";
  } else if (o.form == KV_FORM_WITHOUT_HOLES) {
    out << "advancing-front form, " << p.closedHoleCount
        << (p.closedHoleCount == 1 ? " hole" : " holes") << " closed: ";
  } else {
    out << "advancing-front form: ";
  }
  out << p.meshPointCount << " mesh points, " << p.formFacetCount << " facets";
  // Goes by the form option alone, so the open-hole count belongs to the advancing-front choice;
  // the variant without holes has given its closed count above.
  if (o.form == KV_FORM_ADVANCING_FRONT) {
    out << ", " << p.formHoleCount << (p.formHoleCount == 1 ? " hole" : " holes") << " left open";
  }
  out << "\n";
  // The twelve spaces put this line under the text of the one above, since each label in the table
  // takes twelve columns.
  if (p.keptNearHoleCount > 0) {
    out << "            " << p.keptNearHoleCount << " of " << report.keptPoints
        << " kept points take their distance to a hole's rim\n";
  }
  // Zero or less stands for no suggestion. The JSON uses the same test but writes null, where the
  // table drops the line.
  if (p.suggestedMeshVoxelSize > 0.0) {
    out << "            too coarse for the scan: a mesh voxel and remesh size of about "
        << length(p.suggestedMeshVoxelSize) << " mm suit it\n";
  }
}

}  // namespace

// The order here is the order of the printed rows. A new row reaches the table and the JSON
// without further code, but the bound 19 is repeated in the header's declaration and must change
// with it. A bound larger than the list would leave zero-filled rows whose null symbol printTable
// would turn into a std::string, which is undefined behaviour. The last column marks the five rows
// shown without allParameters.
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

// Writes top to bottom: where the scan came from, how it was analysed, which points and cells
// counted, then the values and the variogram. Each label is padded to twelve columns and
// continuation lines start with twelve spaces, so a new line must keep that width to stay aligned.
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
    out << "            random roughness " << fixedText(g.randomRmsUm, 1) << " µm RMS at "
        << length(g.randomWavelengthMinMm) << " .. " << length(g.randomWavelengthMaxMm)
        << " mm, noise " << fixedText(g.noiseRmsUm, 1) << " µm RMS\n";
    out << "            ragged outline up to " << length(g.outlineDepthMm) << " mm deep, "
        << g.holes.size() << (g.holes.size() == 1 ? " hole" : " holes");
    // The first hole opens the bracket and later ones add a comma, giving for instance "2 holes
    // (radius 1.5 mm, 0.8 mm)". The closing bracket below depends on the same list, so a surface
    // without holes prints neither.
    for (std::size_t k = 0; k < g.holes.size(); ++k) {
      out << (k == 0 ? " (radius " : ", ") << length(g.holes[k].radiusMm) << " mm";
    }
    out << (g.holes.empty() ? "" : ")") << "\n";
  }
  // A recipe gets a method line of its own with its name and lengths. The list of settings chosen
  // from the scan belongs to the other branch and is not printed for a recipe.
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
    if (!s.chosenFromScan.empty()) {
      out << "            chosen from the scan: ";
      for (std::size_t k = 0; k < s.chosenFromScan.size(); ++k) {
        out << (k > 0 ? ", " : "") << s.chosenFromScan[k];
        // The lag width is the one chosen length that the method line above does not show, so its
        // value is added here. The comparison relies on the exact name chooseMissingSettings
        // records.
        if (s.chosenFromScan[k] == "lag width") out << " " << length(s.lagWidthMm) << " mm";
      }
      out << "\n";
    }
  }
  if (report.profile && s.method == Method::Grid) {
    const ProfileReport& p = *report.profile;
    const AnalysisOptions& o = p.options;
    out << "Profile     " << profileName(o.profile) << ": " << mesherName(o.mesher) << " mesh, "
        << frameName(o.frame) << " frame";
    if (o.frame == 1) {
      // Adding 0.0 turns a negative zero into a positive one, so an unturned grid does not print
      // as "-0.0°".
      out << " (grid turned " << fixedText(p.inPlaneTurn + 0.0, 1) << "°"
          << (p.normalFlipped ? ", normal turned to the scan's z" : "") << ")";
    }
    // When filled cells stay out of the statistics the fill has no bearing on the values, so its
    // name is printed in the other case only.
    if (o.statistics == 1) {
      out << ", every measured cell evaluated, unmeasured cells left out\n";
    } else {
      out << ", " << fillName(o.fill) << " fill, filled cells included in the statistics\n";
    }
    // A lattice without triangles was used directly as a height grid, so the triangle,
    // dropped-edge and spacing figures would say nothing. With triangles present, the same flag
    // just adds "of the scan's lattice" to the mesh line.
    if (p.latticeMeshed && p.triangleCount == 0) {
      out << "Lattice     the scan's own pixels, plane subtracted vertically\n";
    } else if (o.mesher == 1) {
      out << "Mesh        " << p.triangleCount << " triangles"
          << (p.latticeMeshed ? " of the scan's lattice" : "") << ", " << p.droppedTriangleCount
          << " dropped with edges over " << length(p.edgeBound) << " mm (point spacing "
          << length(p.pointSpacing) << " mm)\n";
    }
    // Printed even when the count is 0, which tells a reader that the step ran and found nothing.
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
        << fixedText(g.areaMm2, 2) << " mm²\n";
    out << "            " << percent(g.evaluatedShare) << " of the scan's footprint of "
        << fixedText(g.footprintAreaMm2, 2) << " mm²";
    // Both wordings give the same two counts. With filled cells in the statistics the line reads
    // "(cropping removed 3 columns and 2 rows)", otherwise "(3 columns and 2 rows without a
    // measurement left out)".
    if (g.croppedColumns + g.croppedRows > 0) {
      out << (g.filledInStatistics ? " (cropping removed " : " (")
          << g.croppedColumns << " columns and " << g.croppedRows
          << (g.filledInStatistics ? " rows)" : " rows without a measurement left out)");
    }
    out << "\n";
    // filledCells has two readings: cells whose extrapolated height entered the values, or cells
    // that were left out of them. filledInStatistics decides which, and so picks the label.
    if (g.filledInStatistics) {
      out << "Filled      " << g.filledCells << " cells (" << percent(g.filledShare)
          << ") got their height from hole filling\n";
    } else {
      out << "Unmeasured  " << g.filledCells << " cells (" << percent(g.filledShare)
          << ") of the grid, left out of every value\n";
    }
    out << "Heights     measured " << fixedText(g.measuredMinUm, 1) << " .. "
        << fixedText(g.measuredMaxUm, 1) << " µm";
    // A filled range is worth showing when there are filled cells and they entered the statistics;
    // otherwise it would describe heights that no value above rests on.
    if (g.filledCells > 0 && g.filledInStatistics) {
      out << ", filled " << fixedText(g.filledMinUm, 1) << " .. " << fixedText(g.filledMaxUm, 1) << " µm";
    }
    out << " (band-passed)\n";
  }
  out << "\n";
  // Prints one value in a right-aligned column of ten. A recipe marks a value it does not compute
  // with NaN, so in a recipe run NaN is put into words; without a recipe it goes to fixedText like
  // any other number.
  const auto roughnessRow = [&](const char* name, double value) {
    out << name;
    if (report.recipe && std::isnan(value)) {
      out << "not computed by the recipe\n";
    } else {
      out << padLeft(fixedText(value, 3), 10) << " µm\n";
    }
  };
  roughnessRow("Sa          ", report.saUm);
  roughnessRow("Sq          ", report.sqUm);
  roughnessRow("Svr         ", report.svrUm);
  if (report.parameters) {
    for (const ParameterField& field : kParameterFields) {
      // The skip leaves the order of the remaining rows alone, so the short table is the long one
      // with rows taken out.
      if (!field.compact && !allParameters) continue;
      const double value = (*report.parameters).*field.member;
      std::string name = field.symbol;
      // resize pads the symbol to the label width. It would also cut a longer one, so symbols have
      // to stay within twelve ASCII characters.
      name.resize(12, ' ');
      out << name << padLeft(std::isfinite(value) ? fixedText(value, 3) : "undefined", 10);
      if (*field.unit != '\0') out << " " << field.unit;
      // Comparing the member pointer finds the Str row without depending on its printed symbol.
      // The remark needs a finite value, because "undefined (at most ...)" would make no sense.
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
  // The widths 7, 12, 10 and 12 match the heading printed above and have to change together with
  // it. With a lag width of 0.05 mm, class 2 shows 0.1 to 0.15. An empty class prints "no pairs"
  // in place of its number, and one such class is enough to bring up the note after the loop.
  for (std::size_t k = 0; k < report.variogram.size(); ++k) {
    const LagClass& lag = report.variogram[k];
    const bool noPairs = lag.pairs <= 0.0;
    emptyClasses = emptyClasses || noPairs;
    out << padLeft(std::to_string(k), 7) << padLeft(length(lag.fromMm), 12)
        << padLeft(length(lag.toMm), 10)
        << padLeft(noPairs ? "no pairs" : fixedText(lag.valueUm, 3), 12) << "\n";
  }
  if (emptyClasses) out << "  (a class without pairs counts as 0 in Svr)\n";
  out.flush();
}

void printJsonError(std::ostream& out, const std::string& message, int exitStatus) {
  out << jsonMembersPerLine(Json{{"error", message}, {"exit_status", exitStatus}}) << "\n";
  out.flush();
}

// Each optional part that is absent leaves its member out instead of writing null, so a consumer
// has to test for the key. Keys carry their unit, and the numbers go in unrounded, unlike the
// table's. Renaming a key breaks whoever reads the output.
Json reportJson(const AnalysisReport& report) {
  const AnalysisSettings& s = report.settings;
  Json json;
  json["scan"] = report.scanPath;
  if (report.generated) {
    const GeneratedSurface& g = *report.generated;
    Json holes = Json::array();
    for (const GeneratedSurface::Hole& hole : g.holes) {
      holes.push_back({{"centre_x_mm", hole.centreXMm},
                       {"centre_y_mm", hole.centreYMm},
                       {"radius_mm", hole.radiusMm}});
    }
    json["generated_surface"] = {{"size_x_mm", g.sizeXMm},
                                 {"size_y_mm", g.sizeYMm},
                                 {"spacing_mm", g.spacingMm},
                                 {"tilt_x_deg", g.tiltXDegrees},
                                 {"tilt_y_deg", g.tiltYDegrees},
                                 {"waviness_amplitude_um", g.wavinessAmplitudeUm},
                                 {"waviness_wavelength_mm", g.wavinessWavelengthMm},
                                 {"random_roughness_rms_um", g.randomRmsUm},
                                 {"random_wavelength_min_mm", g.randomWavelengthMinMm},
                                 {"random_wavelength_max_mm", g.randomWavelengthMaxMm},
                                 {"noise_rms_um", g.noiseRmsUm},
                                 {"outline_depth_mm", g.outlineDepthMm},
                                 {"holes", holes}};
  }
  json["method"] = methodName(s.method);
  if (report.recipe) {
    json["recipe"] = report.recipe->name;
    json["diagnostics_dir"] = report.recipe->diagnosticsDir;
  }
  json["parameters"] = {{"grid_step_mm", s.gridStepMm},     {"lag_count", s.lagCount},
                        {"lag_width_mm", s.lagWidthMm},     {"lambda_s_mm", s.lambdaSMm},
                        {"lambda_c_mm", s.lambdaCMm},       {"mesh_voxel_mm", s.meshVoxelMm},
                        {"remesh_mm", s.remeshMm},          {"remove_outliers", s.removeOutliers}};
  // The parameters' keys of the lengths chosen from the scan.
  Json chosen = Json::array();
  // Turns the recorded names into the keys used under "parameters": "grid step" becomes
  // grid_step_mm and "lambda_s" becomes lambda_s_mm. The suffix is right for as long as the
  // recorded names are all lengths.
  for (const std::string& name : s.chosenFromScan) {
    std::string key = name;
    std::replace(key.begin(), key.end(), ' ', '_');
    chosen.push_back(key + "_mm");
  }
  json["chosen_from_scan"] = chosen;
  if (report.profile && s.method == Method::Grid) {
    const ProfileReport& p = *report.profile;
    const AnalysisOptions& o = p.options;
    // "profile" holds different members for the two methods: mesher, frame and fill here, form and
    // hole counts in the mesh block below. A reader has to look at "method" first.
    json["profile"] = {{"name", profileName(o.profile)},
                       {"mesher", mesherName(o.mesher)},
                       {"frame", frameName(o.frame)},
                       {"fill", fillName(o.fill)},
                       {"filled", filledName(o.statistics)},
                       {"remove_spikes", o.removeSpikes != 0},
                       {"spikes_removed", p.spikeCount},
                       {"lattice_meshed", p.latticeMeshed != 0},
                       {"triangles", p.triangleCount},
                       {"dropped_triangles", p.droppedTriangleCount},
                       {"point_spacing_mm", p.pointSpacing},
                       {"edge_bound_mm", p.edgeBound},
                       {"in_plane_turn_deg", p.inPlaneTurn},
                       {"normal_flipped", p.normalFlipped != 0},
                       {"statistics_cells", p.statisticsCellCount}};
  }
  if (report.profile && s.method == Method::Mesh) {
    const ProfileReport& p = *report.profile;
    const AnalysisOptions& o = p.options;
    json["profile"] = {
        {"name", profileName(o.profile)},
        {"form", formName(o.form)},
        {"height_field_form", p.formHeightField != 0},
        {"mesh_points", p.meshPointCount},
        {"form_facets", p.formFacetCount},
        {"form_holes", p.formHoleCount},
        {"closed_holes", p.closedHoleCount},
        {"kept_points", report.keptPoints},
        {"kept_near_hole", p.keptNearHoleCount},
        {"suggested_mesh_voxel_mm",
         p.suggestedMeshVoxelSize > 0.0 ? Json(p.suggestedMeshVoxelSize) : Json(nullptr)}};
  }
  json["points_read"] = report.readPoints;
  json["points_skipped"] = report.skippedPoints;
  json["points_analysed"] = report.analysedPoints;
  if (report.grid) {
    const EvaluatedGrid& g = *report.grid;
    json["evaluated_grid"] = {{"columns", g.columns},
                              {"rows", g.rows},
                              {"step_mm", g.stepMm},
                              {"extent_x_mm", g.extentXMm},
                              {"extent_y_mm", g.extentYMm},
                              {"cropped_columns", g.croppedColumns},
                              {"cropped_rows", g.croppedRows}};
    json["evaluated_area_mm2"] = g.areaMm2;
    json["footprint_area_mm2"] = g.footprintAreaMm2;
    json["evaluated_share"] = g.evaluatedShare;
    json["filled_cells"] = g.filledCells;
    json["filled_share"] = g.filledShare;
    // A pair of numbers in the order low, high.
    json["measured_height_range_um"] = {g.measuredMinUm, g.measuredMaxUm};
    // Depends on the cell count alone, so the range is also given when the filled cells were left
    // out of the statistics, a case in which the table omits it.
    if (g.filledCells > 0) json["filled_height_range_um"] = {g.filledMinUm, g.filledMaxUm};
  }
  json["sa_um"] = report.saUm;
  json["sq_um"] = report.sqUm;
  json["svr_um"] = report.svrUm;
  if (report.parameters) {
    const SurfaceParameters& p = *report.parameters;
    Json parameters;
    // The compact flag plays no part here: the JSON carries every row of the array, whatever the
    // table was asked to show.
    for (const ParameterField& field : kParameterFields) parameters[field.key] = p.*field.member;
    parameters["str_is_upper_bound"] = p.strIsUpperBound != 0;
    parameters["cells"] = p.cellCount;
    parameters["material_ratio_curve_um"] =
        Json(p.materialRatioCurve);
    json["areal_parameters"] = std::move(parameters);
  }
  Json variogram = Json::array();
  // The class number starts at 0 as in the table. A class without pairs keeps its place with a
  // null value, so the position in the array still equals the class number.
  for (std::size_t k = 0; k < report.variogram.size(); ++k) {
    const LagClass& lag = report.variogram[k];
    variogram.push_back({{"class", k},
                         {"from_mm", lag.fromMm},
                         {"to_mm", lag.toMm},
                         {"value_um", lag.pairs <= 0.0 ? Json(nullptr) : Json(lag.valueUm)},
                         {"pairs", countJson(lag.pairs)}});
  }
  json["variogram"] = std::move(variogram);
  return json;
}

void printJson(std::ostream& out, const AnalysisReport& report) {
  out << jsonMembersPerLine(reportJson(report)) << "\n";
  out.flush();
}

}  // namespace cli
