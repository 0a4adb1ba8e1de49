#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace fieldbus {

// The read-only status page that the XML-RPC server serves beside /RPC2: an
// HTML page at "/", its style at "/app.css" and its script as ES modules:
// "/app.js", which the page loads, and the modules it imports ("/rpc.js",
// "/tables.js", "/trace.js"). The files are compiled into the program;
// nothing is read from disk.
//
// The HTTP server answers GET and HEAD on these paths with the file, its
// Content-Type and kSecurityHeaders, which keep a browser from sniffing other
// types, caching a stale page, framing it or loading anything from elsewhere;
// any other method with 405.
namespace WebPage {

// The fixed paths, for tests and documentation.
constexpr const char* kPagePath = "/";
constexpr const char* kScriptPath = "/app.js";  // the main module
constexpr const char* kStylePath = "/app.css";

struct Asset {
  const char* path;
  const char* content_type;
  std::string_view data;
};

// Every file served, the page first.
const std::vector<Asset>& assets();

// The file served at `path` (without query), or null.
const Asset* find(std::string_view path);
// As find(), for the read-only listener: the page itself shows a notice that
// this address serves the status read-only and refuses every change.
const Asset* findReadOnly(std::string_view path);

// The notice's element in the page, hidden except in findReadOnly()'s form.
constexpr const char* kReadOnlyNotice = "id=\"read-only-listener\"";

// Header lines (each ending in CRLF) that every answer of the page carries:
// its security policy, no framing, no referrer.
extern const char* const kSecurityHeaders;

}  // namespace WebPage

}  // namespace fieldbus
