#include "externio/ExternIOWebPage.h"

#include <cstddef>
#include <cstring>

#include "WebAssets.h"

namespace ExternIOWebPage {

namespace {

struct Asset {
  const char* path;
  const char* content_type;
  const unsigned char* data;
  size_t size;
};

const Asset kAssets[] = {
    {kPagePath, "text/html; charset=utf-8", web_assets::kIndexHtml, sizeof(web_assets::kIndexHtml)},
    {kScriptPath, "text/javascript; charset=utf-8", web_assets::kAppJs, sizeof(web_assets::kAppJs)},
    {kStylePath, "text/css; charset=utf-8", web_assets::kAppCss, sizeof(web_assets::kAppCss)},
};

// The page talks only to its own origin and loads nothing else; scripts and
// styles come from the two files, never from inline text or other hosts.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr char kMethodNotAllowed[] = "method not allowed\n";

const Asset* findAsset(const char* path) {
  if (path == nullptr) return nullptr;
  for (const Asset& asset : kAssets) {
    if (std::strcmp(asset.path, path) == 0) return &asset;
  }
  return nullptr;
}

void addCommonFields(TSession* session) {
  ResponseAddField(session, "X-Content-Type-Options", "nosniff");
  ResponseAddField(session, "Cache-Control", "no-cache");
}

// Abyss request handler, on a connection thread. Leaves every path it does not
// know to the next handler.
void handleRequest(void* /*userdata*/, TSession* session, abyss_bool* handled) {
  const TRequestInfo* request = nullptr;
  SessionGetRequestInfo(session, &request);
  const Asset* asset = request != nullptr ? findAsset(request->uri) : nullptr;
  if (asset == nullptr) {
    *handled = false;
    return;
  }
  *handled = true;
  addCommonFields(session);
  if (request->method != m_get && request->method != m_head) {
    ResponseStatus(session, 405);
    ResponseAddField(session, "Allow", "GET, HEAD");
    ResponseContentType(session, "text/plain; charset=utf-8");
    ResponseContentLength(session, sizeof(kMethodNotAllowed) - 1);
    ResponseWriteStart(session);
    ResponseWriteBody(session, kMethodNotAllowed, sizeof(kMethodNotAllowed) - 1);
    ResponseWriteEnd(session);
    return;
  }
  ResponseStatus(session, 200);
  ResponseContentType(session, asset->content_type);
  ResponseContentLength(session, asset->size);
  ResponseAddField(session, "Content-Security-Policy", kContentSecurityPolicy);
  ResponseAddField(session, "X-Frame-Options", "DENY");
  ResponseAddField(session, "Referrer-Policy", "no-referrer");
  ResponseWriteStart(session);
  // A HEAD answer carries the headers only; the server does not drop the body itself.
  if (request->method == m_get) {
    ResponseWriteBody(session, reinterpret_cast<const char*>(asset->data),
                      static_cast<uint32_t>(asset->size));
  }
  ResponseWriteEnd(session);
}

}  // namespace

bool addHandler(TServer* server) {
  ServerReqHandler3 handler;
  std::memset(&handler, 0, sizeof(handler));
  handler.term = nullptr;
  handler.handleReq = &handleRequest;
  handler.userdata = nullptr;
  handler.handleReqStackSize = 0;  // the server's default suffices
  abyss_bool success = false;
  ServerAddHandler3(server, &handler, &success);
  return success;
}

}  // namespace ExternIOWebPage
