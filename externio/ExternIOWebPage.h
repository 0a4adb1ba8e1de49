#pragma once

#include <xmlrpc-c/abyss.h>

// The read-only status page that the XML-RPC server serves beside /RPC2: an
// HTML page at "/", its script at "/app.js" and its style at "/app.css". The
// three files are compiled into the program; nothing is read from disk.
//
// GET and HEAD answer the file with its Content-Type, Content-Length and
// headers that keep a browser from sniffing other types, caching a stale
// page, framing it or loading anything from elsewhere. Any other method on
// these paths answers 405. Every other path is left to the server's other
// handlers.
namespace ExternIOWebPage {

// The fixed paths, for tests and documentation.
constexpr const char* kPagePath = "/";
constexpr const char* kScriptPath = "/app.js";
constexpr const char* kStylePath = "/app.css";

// Adds the page's request handler to `server` (created, not yet initialised).
// False when the server refuses it. Main thread, before the server runs; the
// handler then runs on connection threads and keeps no state.
bool addHandler(TServer* server);

}  // namespace ExternIOWebPage
