// StatusText: the standard reason phrases of HTTP status codes. Stateless;
// safe from any thread.
#ifndef SDK_HTTPCLIENT_STATUS_TEXT_H_
#define SDK_HTTPCLIENT_STATUS_TEXT_H_

#include <string_view>

namespace sdk::httpclient {

// StatusText returns the reason phrase registered for code ("Not Found" for
// 404), or an empty text for a code without one.
std::string_view StatusText(int code);

}  // namespace sdk::httpclient

#endif  // SDK_HTTPCLIENT_STATUS_TEXT_H_
