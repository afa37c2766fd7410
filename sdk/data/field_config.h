// Field configuration as the host reads it: a compact JSON object carried in
// the "config" metadata of an Arrow field. Stateless; safe from any thread.
#ifndef SDK_DATA_FIELD_CONFIG_H_
#define SDK_DATA_FIELD_CONFIG_H_

#include <string>

#include "sdk/data/frame.h"

namespace sdk::data {

// AppendFieldConfigJSON appends c to *out as one JSON object without white
// space. Members keep the host's order and are left out when empty:
// "displayNameFromDS" and "unit" (when not empty), "mappings" (when there
// are any) as [{"type":"value","options":{"<Value>":{"text":T,"color":C,
// "index":I}}}, ...], one object per mapping, with text and color left out
// when empty, then "thresholds" (when set) as
// {"mode":"absolute"|"percentage","steps":[...]}. Each step is written as
// {"value":V,"color":C,"state":S} with color and state left out when empty;
// V is the shortest text that reads back as the same double, in exponent form
// below 1e-4 and from 1e6 up (10, 0.5, 1e+06, 1e-05), and null for NaN and
// the infinities. A step value of 0 is written as 0 (-0 as -0), never left
// out: hosts read a missing value as minus infinity or as 0 depending on their
// age, while both read an explicit 0 alike. Texts are escaped with
// sdk::json::AppendQuoted. An empty configuration gives {}.
void AppendFieldConfigJSON(std::string* out, const FieldConfig& c);

}  // namespace sdk::data

#endif  // SDK_DATA_FIELD_CONFIG_H_
