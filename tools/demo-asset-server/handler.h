// The demo asset server's one route: POST /grafana/api/query2 with the
// plug-in's JSON request, answered by the generator. Stateless; safe from
// any thread.
#ifndef TOOLS_DEMO_ASSET_SERVER_HANDLER_H_
#define TOOLS_DEMO_ASSET_SERVER_HANDLER_H_

#include <string>
#include <string_view>

#include "tools/demo-asset-server/http_server.h"

namespace demo {

inline constexpr std::string_view kQueryPath = "/grafana/api/query2";

// HandleRequest answers one request: 200 with the generated JSON reply for a
// POST to kQueryPath, 400 with {"error":...} when its body is not a readable
// request, 405 for another method on that path, 404 for any other path. It
// logs one line per request on standard error.
HttpReply HandleRequest(const HttpRequest& req);

// RequireHeader puts a check before next: a request that lacks the header
// called name (any letter case), or carries another value, is answered 401
// with {"error":...} and logged on standard error without any value; the rest go to next.
// value must not be empty.
HttpHandler RequireHeader(std::string name, std::string value, HttpHandler next);

}  // namespace demo

#endif  // TOOLS_DEMO_ASSET_SERVER_HANDLER_H_
