// Number text shared by the field configuration writer and its tests.
#ifndef SDK_DATA_FIELD_CONFIG_INTERNAL_H_
#define SDK_DATA_FIELD_CONFIG_INTERNAL_H_

#include <string>

namespace sdk::data::internal {

// AppendGoFloat appends the text Go's fmt prints for a float64 with %v: the
// shortest decimal that reads back as v, in exponent form (at least two
// exponent digits) when the decimal exponent is below -4 or at least 6.
// NaN and the infinities give "NaN", "+Inf" and "-Inf"; callers writing JSON
// must handle them first.
void AppendGoFloat(std::string* out, double v);

}  // namespace sdk::data::internal

#endif  // SDK_DATA_FIELD_CONFIG_INTERNAL_H_
