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

std::string padLeft(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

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

}  // namespace

void printTable(std::ostream& out, const AnalysisReport& report) {
  const AnalysisSettings& s = report.settings;
  out << "Scan        " << report.scanPath << "\n";
  if (report.generated) {
    const GeneratedSurface& g = *report.generated;
    out << "Generated   " << fixed(g.sizeXMm, 0) << " mm x " << fixed(g.sizeYMm, 0) << " mm at "
        << fixed(g.spacingMm, 2) << " mm spacing, random roughness " << fixed(g.randomRmsUm, 1)
        << " µm RMS, noise " << fixed(g.noiseRmsUm, 1) << " µm RMS\n";
  }
  out << "Method      " << methodName(s.method) << ": grid step " << fixed(s.gridStepMm, 3)
      << " mm, lambda_s " << fixed(s.lambdaSMm, 3) << " mm, lambda_c " << fixed(s.lambdaCMm, 3)
      << " mm\n";
  out << "Points      " << report.readPoints << " read";
  if (report.skippedPoints > 0) out << " (" << report.skippedPoints << " non-finite skipped)";
  out << ", " << report.analysedPoints << " analysed\n";
  out << "\n";
  out << "Sa          " << padLeft(fixed(report.saUm, 3), 10) << " µm\n";
  out << "Sq          " << padLeft(fixed(report.sqUm, 3), 10) << " µm\n";
  out << "Svr         " << padLeft(fixed(report.svrUm, 3), 10) << " µm\n";
  out << "\n";
  out << "Variogram   " << report.variogram.size() << " lag classes of " << fixed(s.lagWidthMm, 3)
      << " mm\n";
  out << "  class     from mm     to mm    value µm\n";
  for (std::size_t k = 0; k < report.variogram.size(); ++k) {
    const LagClass& lag = report.variogram[k];
    out << padLeft(std::to_string(k), 7) << padLeft(fixed(lag.fromMm, 3), 12)
        << padLeft(fixed(lag.toMm, 3), 10) << padLeft(fixed(lag.valueUm, 3), 12) << "\n";
  }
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
        << ", \"random_roughness_rms_um\": " << jsonNumber(g.randomRmsUm)
        << ", \"noise_rms_um\": " << jsonNumber(g.noiseRmsUm) << "},\n";
  }
  out << "  \"method\": " << jsonString(methodName(s.method)) << ",\n";
  out << "  \"parameters\": {\"grid_step_mm\": " << jsonNumber(s.gridStepMm)
      << ", \"lag_count\": " << s.lagCount << ", \"lag_width_mm\": " << jsonNumber(s.lagWidthMm)
      << ", \"lambda_s_mm\": " << jsonNumber(s.lambdaSMm)
      << ", \"lambda_c_mm\": " << jsonNumber(s.lambdaCMm) << "},\n";
  out << "  \"points_read\": " << report.readPoints << ",\n";
  out << "  \"points_skipped\": " << report.skippedPoints << ",\n";
  out << "  \"points_analysed\": " << report.analysedPoints << ",\n";
  out << "  \"sa_um\": " << jsonNumber(report.saUm) << ",\n";
  out << "  \"sq_um\": " << jsonNumber(report.sqUm) << ",\n";
  out << "  \"svr_um\": " << jsonNumber(report.svrUm) << ",\n";
  out << "  \"variogram\": [";
  for (std::size_t k = 0; k < report.variogram.size(); ++k) {
    const LagClass& lag = report.variogram[k];
    out << (k == 0 ? "\n" : ",\n") << "    {\"class\": " << k
        << ", \"from_mm\": " << jsonNumber(lag.fromMm) << ", \"to_mm\": " << jsonNumber(lag.toMm)
        << ", \"value_um\": " << jsonNumber(lag.valueUm) << "}";
  }
  out << (report.variogram.empty() ? "]\n" : "\n  ]\n");
  out << "}\n";
  out.flush();
}

}  // namespace cli
