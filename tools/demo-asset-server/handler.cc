#include "tools/demo-asset-server/handler.h"

#include <cstdio>
#include <string>

#include "sdk/json/escape.h"
#include "sdk/json/fields.h"
#include "sdk/json/reader.h"
#include "tools/demo-asset-server/generator.h"

namespace demo {

SDK_JSON_FIELDS(AssetRequest, QueryAsset, QueryProperty, QueryText, QueryStyle, QueryContext,
                RefId, MaxDataPoints, IntervalMs, Start, End);

HttpReply HandleRequest(const HttpRequest& req) {
  HttpReply reply;
  std::string note;
  if (req.Path != kQueryPath) {
    reply = {404, "text/plain; charset=utf-8", "404 page not found\n"};
  } else if (req.Method != "POST") {
    reply = {405, "text/plain; charset=utf-8", "use POST\n"};
  } else {
    AssetRequest body;
    if (sdk::Error err = sdk::json::Unmarshal(req.Body, &body); !err.Ok()) {
      reply.Status = 400;
      reply.Body = "{\"error\":";
      sdk::json::AppendQuoted(&reply.Body, "request body: " + err.Message());
      reply.Body += "}";
    } else {
      reply.Body = Reply(body);
      note = " style=\"" + body.QueryStyle + "\" asset=\"" + body.QueryAsset +
             "\" start=" + std::to_string(body.Start) + " end=" + std::to_string(body.End) +
             " intervalMs=" + std::to_string(body.IntervalMs);
    }
  }
  std::fprintf(stderr, "%s %s %d %zu bytes%s\n", req.Method.c_str(), req.Path.c_str(),
               reply.Status, reply.Body.size(), note.c_str());
  return reply;
}

}  // namespace demo
