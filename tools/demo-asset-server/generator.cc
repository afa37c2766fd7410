#include "tools/demo-asset-server/generator.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "sdk/json/escape.h"

namespace demo {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct state {
  int32_t Value;
  const char* Name;
  const char* Colour;
};

// How a kind's readings move.
enum class curve {
  Wave,    // a level swinging around Base with noise
  Meter,   // a meter reading that only goes up
  States,  // one of the States' values, held for PeriodHours at a time
};

// A kind of measurement: unit, typical level and swing, display range and
// the named states that become thresholds in the panel.
struct kind {
  const char* Property;
  const char* Unit;
  double Base, Swing, Noise;
  double PeriodHours;
  curve Curve;
  float Min, Max;
  int16_t Places;
  std::vector<state> States;
};

const std::vector<kind>& kinds() {
  static const std::vector<kind> all = {
      {"Temperature", "°C", 62, 14, 1.5, 6, curve::Wave, 0, 120, 1,
       {{0, "Normal", "green"}, {75, "Warm", "orange"}, {90, "High", "red"}}},
      {"Pressure", "bar", 4.2, 1.1, 0.15, 2, curve::Wave, 0, 10, 2,
       {{0, "Low", "blue"}, {3, "Normal", "green"}, {6, "High", "red"}}},
      {"Flow", "m³/h", 38, 22, 3, 24, curve::Wave, 0, 80, 1,
       {{0, "Stopped", "gray"}, {5, "Running", "green"}, {70, "Overload", "red"}}},
      {"Energy", "kWh", 0, 0, 0.4, 24, curve::Meter, 0, 0, 0, {}},
      // A state channel: its values are the states' keys, nothing between.
      {"State", "", 0, 0, 0, 0.25, curve::States, 0, 2, 0,
       {{0, "Stopped", "blue"}, {1, "Running", "green"}, {2, "Tripped", "red"}}},
  };
  return all;
}

struct asset {
  const char* Name;
  size_t Kind;  // index into kinds()
};

const std::vector<asset>& assets() {
  static const std::vector<asset> all = {{"Boiler 1", 0},     {"Pump station 2", 1},
                                         {"Flow meter 3", 2}, {"Main meter", 3},
                                         {"Feed pump 4", 4}};
  return all;
}

uint64_t fnv1a(std::string_view s, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

uint64_t mix(uint64_t x) {  // splitmix64 finaliser
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// unit returns a number in [0, 1) drawn from seed and n.
double unit(uint64_t seed, int64_t n) {
  return static_cast<double>(mix(seed ^ mix(static_cast<uint64_t>(n))) >> 11) * 0x1.0p-53;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

void appendNumber(std::string* out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

void appendFloat(std::string* out, float v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

// A channel to answer: which asset and kind, under which name.
struct channel {
  std::string Target;
  const kind* Kind;
  uint64_t Seed;
};

std::vector<channel> channelsFor(const AssetRequest& req) {
  std::vector<channel> out;
  const std::string wanted = lower(req.QueryAsset);
  for (const asset& a : assets()) {
    if (!wanted.empty() && lower(a.Name).find(wanted) == std::string::npos) continue;
    const kind& k = kinds()[a.Kind];
    out.push_back({std::string(a.Name) + " " + lower(k.Property), &k, fnv1a(a.Name)});
  }
  if (out.empty()) {
    // An asset we do not know: make one up, its kind picked by the property.
    std::string property = req.QueryProperty.empty() ? "value" : req.QueryProperty;
    const kind& k = kinds()[fnv1a(lower(property)) % kinds().size()];
    out.push_back({req.QueryAsset + " " + property, &k, fnv1a(req.QueryAsset)});
  }
  return out;
}

double valueAt(const channel& c, int64_t ms) {
  const kind& k = *c.Kind;
  const double hours = static_cast<double>(ms) / 3600000.0;
  if (k.Curve == curve::States) {
    // Mostly running, now and then stopped, rarely tripped.
    const int64_t hold = static_cast<int64_t>(k.PeriodHours * 3600000);
    const double u = unit(c.Seed ^ 3, floorDiv(ms, hold));
    const size_t i = u < 0.2 ? 0 : u < 0.88 ? 1 : 2;
    return k.States[i < k.States.size() ? i : 0].Value;
  }
  if (k.Curve == curve::Meter) {
    // A meter installed on 2020-01-01: about 12 kWh an hour, never going
    // back, small enough that a 32-bit float still shows the hourly steps.
    const double sinceInstall = hours - 438288;  // 2020-01-01T00:00:00Z in hours
    if (sinceInstall <= 0) return 0;
    return 12 * sinceInstall + k.Noise * std::floor(sinceInstall / 24);
  }
  double phase = unit(c.Seed, -1) * 2 * kPi;
  double slow = std::sin(2 * kPi * hours / k.PeriodHours + phase);
  double fast = 0.3 * std::sin(2 * kPi * hours / (k.PeriodHours / 7.3) + 2 * phase);
  double noise = (unit(c.Seed, ms) - 0.5) * 2 * k.Noise;
  double v = k.Base + k.Swing * (slow + fast) + noise;
  return v < k.Min ? k.Min : v;
}

void appendChannel(std::string* out, const AssetRequest& req, const channel& c, int64_t fromMs,
                   int64_t toMs) {
  const kind& k = *c.Kind;
  out->append("{\"Refid\":");
  sdk::json::AppendQuoted(out, req.RefId);
  out->append(",\"Target\":");
  sdk::json::AppendQuoted(out, c.Target);
  out->append(",\"Unit\":");
  sdk::json::AppendQuoted(out, k.Unit);
  out->append(",\"Min\":");
  appendFloat(out, k.Min);
  out->append(",\"Max\":");
  appendFloat(out, k.Max);
  out->append(",\"Places\":");
  appendNumber(out, k.Places);
  out->append(",\"Map\":{");
  for (size_t i = 0; i < k.States.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->push_back('"');
    appendNumber(out, k.States[i].Value);
    out->append("\":");
    sdk::json::AppendQuoted(out, k.States[i].Name);
  }
  out->append("},\"Colours\":{");
  for (size_t i = 0; i < k.States.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->push_back('"');
    appendNumber(out, k.States[i].Value);
    out->append("\":");
    sdk::json::AppendQuoted(out, k.States[i].Colour);
  }
  out->append("},\"Datapoints\":[");
  if (toMs >= fromMs) {
    const int64_t step = PointInterval(toMs - fromMs, req.IntervalMs);
    // Points sit on multiples of the step, so every range sees the same ones.
    int64_t t = floorDiv(fromMs, step) * step;
    if (t < fromMs) t += step;
    bool first = true;
    for (size_t n = 0; t <= toMs && n < kMaxPointsPerChannel; t += step, ++n) {
      if (!first) out->push_back(',');
      first = false;
      out->append("{\"T\":");
      appendNumber(out, t);
      out->append(",\"V\":");
      const double places = std::pow(10.0, k.Places);
      appendFloat(out, static_cast<float>(std::round(valueAt(c, t) * places) / places));
      out->push_back('}');
    }
  }
  out->append("]}");
}

void appendEvents(std::string* out, const AssetRequest& req, int64_t fromMs, int64_t toMs) {
  out->push_back('[');
  if (toMs < fromMs) {
    out->push_back(']');
    return;
  }
  // Events fall in fixed slots of a width fitting the range (at least a
  // minute), about two slots in three holding one.
  int64_t slot = (toMs - fromMs) / 60;
  if (slot < 60000) slot = 60000;
  const std::vector<channel> channels = channelsFor(req);
  const double chance = 0.66 / static_cast<double>(channels.size());
  size_t count = 0;
  bool first = true;
  for (int64_t s = floorDiv(fromMs, slot); s <= floorDiv(toMs, slot) && count < kMaxEvents; ++s) {
    for (const channel& c : channels) {
      if (unit(c.Seed ^ 0x5eed, s) >= chance) continue;
      const int64_t start = s * slot + static_cast<int64_t>(unit(c.Seed, s) * 0.5 * slot);
      if (start < fromMs || start > toMs) continue;
      const int64_t end = start + 60000 + static_cast<int64_t>(unit(c.Seed ^ 1, s) * 2 * slot);
      const kind& k = *c.Kind;
      std::string text, tags;
      if (!k.States.empty()) {
        const state& st = k.States[static_cast<size_t>(unit(c.Seed ^ 2, s) * k.States.size())];
        text = c.Target + " " + st.Name;
        tags = lower(k.Property) + "," + lower(st.Name);
      } else {
        text = c.Target + " reading checked";
        tags = lower(k.Property) + ",maintenance";
      }
      if (!req.QueryText.empty()) text += " (" + req.QueryText + ")";
      if (!first) out->push_back(',');
      first = false;
      out->append("{\"AlertID\":");
      appendNumber(out, static_cast<int64_t>(mix(c.Seed ^ static_cast<uint64_t>(s)) % 1000000));
      out->append(",\"Time\":");
      appendNumber(out, start);
      out->append(",\"TimeEnd\":");
      appendNumber(out, end);
      out->append(",\"Text\":");
      sdk::json::AppendQuoted(out, text);
      out->append(",\"Tags\":");
      sdk::json::AppendQuoted(out, tags);
      out->push_back('}');
      if (++count == kMaxEvents) break;
    }
  }
  out->push_back(']');
}

int64_t secondsToMs(int64_t s) {
  // Keep instants far inside int64 milliseconds (and the host's nanoseconds).
  constexpr int64_t kLimit = int64_t{9000000000};  // about year 2255
  if (s > kLimit) s = kLimit;
  if (s < -kLimit) s = -kLimit;
  return s * 1000;
}

}  // namespace

int64_t PointInterval(int64_t rangeMs, int32_t intervalMs) {
  if (rangeMs < 0) rangeMs = 0;
  int64_t step = intervalMs > 0 ? intervalMs : rangeMs / 500;
  if (step < 1) step = 1;
  const int64_t minStep = rangeMs / static_cast<int64_t>(kMaxPointsPerChannel) + 1;
  return step < minStep ? minStep : step;
}

std::string Reply(const AssetRequest& req) {
  const int64_t fromMs = secondsToMs(req.Start);
  const int64_t toMs = secondsToMs(req.End);
  std::string out;
  if (req.QueryStyle == "Events") {
    appendEvents(&out, req, fromMs, toMs);
    return out;
  }
  out.push_back('[');
  bool first = true;
  for (const channel& c : channelsFor(req)) {
    if (!first) out.push_back(',');
    first = false;
    appendChannel(&out, req, c, fromMs, toMs);
  }
  out.push_back(']');
  return out;
}

}  // namespace demo
