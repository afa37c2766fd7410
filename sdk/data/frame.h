// The host's data-frame model: frames of named, typed, equal-length columns,
// with per-field display configuration. Plain values: build one per call and
// hand it over; a frame is not shared between threads while it is changed.
#ifndef SDK_DATA_FRAME_H_
#define SDK_DATA_FRAME_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sdk::data {

// One threshold step: from Value upwards the field is drawn in Color and
// named State. Empty texts are left out when written.
struct ThresholdStep {
  double Value = 0;
  std::string Color;
  std::string State;
};

enum class ThresholdsMode { Absolute, Percentage };

struct ThresholdsConfig {
  ThresholdsMode Mode = ThresholdsMode::Absolute;
  std::vector<ThresholdStep> Steps;
};

// One value mapping of the host's kind "value": a field value whose text is
// Value ("2", "-1") is shown as Text in Color. Index is the mapping's place
// in the host's own lists (its editor, the legends built from mappings).
// Empty texts are left out when written.
struct ValueMapping {
  std::string Value;
  std::string Text;
  std::string Color;
  uint32_t Index = 0;
};

// FieldConfig holds the display settings a field carries to the host. Only
// the members this code base sets are modelled.
// DisplayNameFromDS is the name the data source gives the field for display:
// the host shows it in legends and tables instead of a name made from the
// field name and its labels, and a user's own display name still wins.
struct FieldConfig {
  std::string Unit;
  std::optional<ThresholdsConfig> Thresholds;
  std::string DisplayNameFromDS;
  std::vector<ValueMapping> Mappings;
};

// Instants as signed nanoseconds since 1970-01-01T00:00:00Z.
struct TimeValues {
  std::vector<int64_t> Nanos;
};

// Texts stored the way Arrow lays them out: Offsets has one entry more than
// there are texts, starting at 0; text i is Bytes[Offsets[i], Offsets[i+1]).
struct StringValues {
  std::vector<uint32_t> Offsets{0};
  std::string Bytes;

  void Append(std::string_view s) {
    Bytes.append(s.data(), s.size());
    Offsets.push_back(static_cast<uint32_t>(Bytes.size()));
  }
  std::size_t size() const { return Offsets.empty() ? 0 : Offsets.size() - 1; }
  std::string_view at(std::size_t i) const {
    return std::string_view(Bytes).substr(Offsets[i], Offsets[i + 1] - Offsets[i]);
  }
};

using FieldValues = std::variant<TimeValues, std::vector<float>, std::vector<double>,
                                 std::vector<int64_t>, StringValues>;

// Field is one named column. Labels and Config are written only when set.
struct Field {
  std::string Name;
  FieldValues Values;
  std::optional<std::map<std::string, std::string>> Labels;
  std::optional<FieldConfig> Config;

  std::size_t Len() const {
    return std::visit(
        [](const auto& v) -> std::size_t {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, TimeValues>) {
            return v.Nanos.size();
          } else {
            return v.size();
          }
        },
        Values);
  }
};

// NewField makes a field without labels or configuration.
inline Field NewField(std::string name, FieldValues values) {
  Field f;
  f.Name = std::move(name);
  f.Values = std::move(values);
  return f;
}

// FrameMeta is the part of the host's frame metadata modelled here. Type
// names a shape of data whose rules the frame keeps, so that the host may
// read it by those rules (its server-side expressions and alert rules do);
// TypeVersion is the version of those rules, {0, 0} for none.
struct FrameMeta {
  std::string Type;
  std::array<uint32_t, 2> TypeVersion{0, 0};
};

// A time series per frame: one time field (no nulls) and numeric value fields
// of equal length, each series told apart by its labels; version 0.1.
inline constexpr std::string_view FrameTypeTimeSeriesMulti = "timeseries-multi";

// Frame is a named table. RefID is left empty by data sources; the serving
// layer fills it with the key of the response that carries the frame. Meta
// is written only when set.
struct Frame {
  std::string Name;
  std::string RefID;
  std::vector<Field> Fields;
  std::optional<FrameMeta> Meta;

  // The row count: the length of the first field, 0 without fields.
  std::size_t Rows() const { return Fields.empty() ? 0 : Fields.front().Len(); }
};

// NewFrame makes a frame with an empty RefID.
inline Frame NewFrame(std::string name, std::vector<Field> fields) {
  Frame f;
  f.Name = std::move(name);
  f.Fields = std::move(fields);
  return f;
}

}  // namespace sdk::data

#endif  // SDK_DATA_FRAME_H_
