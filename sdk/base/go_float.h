// Numbers as text the way Go's fmt and strconv print a float64 with %v (the
// form the host's own encoders use for configuration numbers and metric
// samples). Stateless; safe from any thread.
#ifndef SDK_BASE_GO_FLOAT_H_
#define SDK_BASE_GO_FLOAT_H_

#include <string>

namespace sdk {

// AppendGoFloat appends the shortest decimal that reads back as v, in
// exponent form (at least two exponent digits) when the decimal exponent is
// below -4 or at least 6, e.g. "10", "0.5", "1e+06", "1.234567e+06",
// "1e-05". NaN and the infinities give "NaN", "+Inf" and "-Inf"; callers
// writing JSON must handle them first.
void AppendGoFloat(std::string* out, double v);

}  // namespace sdk

#endif  // SDK_BASE_GO_FLOAT_H_
