// The ASCII helpers of sdk/base/ascii.h under the names the HTTP client's
// files use.
#ifndef SDK_HTTPCLIENT_ASCII_INTERNAL_H_
#define SDK_HTTPCLIENT_ASCII_INTERNAL_H_

#include "sdk/base/ascii.h"

namespace sdk::httpclient::internal {

using sdk::EqualFold;
using sdk::ToLowerASCII;
using sdk::TrimSpace;

}  // namespace sdk::httpclient::internal

#endif  // SDK_HTTPCLIENT_ASCII_INTERNAL_H_
