// Length units. Hosts give points, reports and texts in millimetres; the
// stages work in metres; Sa, Sq and Svr come out in micrometres. Every
// conversion between them uses these factors.
#ifndef KELVORA_COMMON_UNITS_H
#define KELVORA_COMMON_UNITS_H

namespace kelvora::units {

constexpr double kMillimetresToMetres = 0.001;
constexpr double kMetresToMillimetres = 1000.0;
constexpr double kMetresToMicrometres = 1000000.0;
constexpr double kMillimetresToMicrometres = 1000.0;
constexpr double kInchesToMetres = 0.0254;

}  // namespace kelvora::units

#endif
