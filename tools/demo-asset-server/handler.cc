#include "tools/demo-asset-server/handler.h"

#include <cstdio>
#include <string>
#include <utility>

#include "sdk/json/escape.h"
#include "sdk/json/fields.h"
#include "sdk/json/reader.h"
#include "tools/demo-asset-server/generator.h"

namespace demo {

SDK_JSON_FIELDS(AssetRequest, QueryAsset, QueryProperty, QueryText, QueryStyle, QueryContext,
                RefId, MaxDataPoints, IntervalMs, Start, End);

namespace {

// sameSecret compares without stopping at the first difference, so the time
// taken tells a client nothing about how much of its guess was right.
bool sameSecret(const std::string& got, const std::string& want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  }
  return diff == 0;
}

}  // namespace

HttpHandler RequireHeader(std::string name, std::string value, HttpHandler next) {
  return [name = std::move(name), value = std::move(value),
          next = std::move(next)](const HttpRequest& req) {
    const std::string* got = req.Header(name);
    if (got != nullptr && sameSecret(*got, value)) return next(req);
    // JSON, as the other error replies of the query path.
    HttpReply reply{401, "application/json", "{\"error\":"};
    sdk::json::AppendQuoted(&reply.Body, "send the " + name + " header with the right value");
    reply.Body += "}";
    std::fprintf(stderr, "%s %s %d %s header %s\n", req.Method.c_str(), req.Path.c_str(),
                 reply.Status, name.c_str(), got == nullptr ? "missing" : "wrong");
    return reply;
  };
}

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
