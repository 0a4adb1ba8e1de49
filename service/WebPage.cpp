#include "service/WebPage.h"

#include "WebAssets.h"

namespace WebPage {

namespace {

std::string_view view(const unsigned char* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

const Asset kAssets[] = {
    {kPagePath, "text/html; charset=utf-8", view(web_assets::kIndexHtml, sizeof(web_assets::kIndexHtml))},
    {kScriptPath, "text/javascript; charset=utf-8", view(web_assets::kAppJs, sizeof(web_assets::kAppJs))},
    {kStylePath, "text/css; charset=utf-8", view(web_assets::kAppCss, sizeof(web_assets::kAppCss))},
};

}  // namespace

// The page talks only to its own origin and loads nothing else; scripts and
// styles come from the two files, never from inline text or other hosts.
const char* const kSecurityHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n";

const Asset* find(std::string_view path) {
  for (const Asset& asset : kAssets) {
    if (path == asset.path) return &asset;
  }
  return nullptr;
}

}  // namespace WebPage
