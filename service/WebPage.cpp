#include "service/WebPage.h"

#include <string>

#include "WebAssets.h"

namespace fieldbus {

namespace WebPage {

namespace {

std::string_view view(const unsigned char* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

constexpr const char* kScriptType = "text/javascript; charset=utf-8";

}  // namespace

const std::vector<Asset>& assets() {
  static const std::vector<Asset> files = {
      {kPagePath, "text/html; charset=utf-8", view(web_assets::kIndexHtml, sizeof(web_assets::kIndexHtml))},
      {kScriptPath, kScriptType, view(web_assets::kAppJs, sizeof(web_assets::kAppJs))},
      {"/rpc.js", kScriptType, view(web_assets::kRpcJs, sizeof(web_assets::kRpcJs))},
      {"/tables.js", kScriptType, view(web_assets::kTablesJs, sizeof(web_assets::kTablesJs))},
      {"/trace.js", kScriptType, view(web_assets::kTraceJs, sizeof(web_assets::kTraceJs))},
      {kStylePath, "text/css; charset=utf-8", view(web_assets::kAppCss, sizeof(web_assets::kAppCss))},
  };
  return files;
}

// The page talks only to its own origin and loads nothing else; scripts and
// styles come from its own files, never from inline text or other hosts. The
// script's modules import each other from the same origin, which script-src
// 'self' allows.
const char* const kSecurityHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n";

const Asset* find(std::string_view path) {
  for (const Asset& asset : assets()) {
    if (path == asset.path) return &asset;
  }
  return nullptr;
}

const Asset* findReadOnly(std::string_view path) {
  const Asset* asset = find(path);
  if (asset == nullptr || path != kPagePath) return asset;
  // The page with its read-only notice shown: the element's "hidden"
  // attribute taken out, and the body marked so that the style can hide
  // anything that offers a change. Made once, on first use.
  static const std::string page = [] {
    std::string text(find(kPagePath)->data);
    const std::string hidden = std::string(kReadOnlyNotice) + " role=\"status\" hidden";
    const std::size_t at = text.find(hidden);
    if (at != std::string::npos)
      text.replace(at, hidden.size(), std::string(kReadOnlyNotice) + " role=\"status\"");
    const std::size_t body = text.find("<body>");
    if (body != std::string::npos) text.replace(body, 6, "<body class=\"read-only-listener\">");
    return text;
  }();
  static const Asset read_only{kPagePath, asset->content_type, page};
  return &read_only;
}

}  // namespace WebPage

}  // namespace fieldbus
