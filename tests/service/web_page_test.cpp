// The status page served beside /RPC2: its fixed paths with their types and
// safety headers, the methods it refuses, the paths it leaves alone, what the
// files themselves may load and call, and that the script's modules import
// only files that are served.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>

#include "service/WebPage.h"
#include "service_fixture.h"

namespace fieldbus {

namespace {

using service_test::httpPost;
using service_test::methodCall;
using service_test::RawConnection;
using service_test::ServiceTest;

// One HTTP response taken apart: status code, header fields (names in lower
// case) and body.
struct Response {
  int status = 0;
  std::map<std::string, std::string> fields;
  std::string body;

  // The field's value; empty when absent.
  std::string field(const std::string& name) const {
    const auto it = fields.find(name);
    return it != fields.end() ? it->second : std::string();
  }
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Takes the first response off `text`; what follows it stays in `text`. The
// answer to a HEAD request has no body, whatever its Content-Length says.
Response takeResponse(std::string* text, bool head = false) {
  Response r;
  const size_t head_end = text->find("\r\n\r\n");
  if (text->compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) {
    ADD_FAILURE() << "not an HTTP response: " << text->substr(0, 200);
    text->clear();
    return r;
  }
  r.status = std::stoi(text->substr(9, 3));
  size_t line = text->find("\r\n") + 2;
  while (line < head_end) {
    const size_t end = text->find("\r\n", line);
    const std::string field = text->substr(line, end - line);
    const size_t colon = field.find(':');
    if (colon != std::string::npos) {
      r.fields[lower(field.substr(0, colon))] = field.substr(field.find_first_not_of(' ', colon + 1));
    }
    line = end + 2;
  }
  size_t length = 0;
  if (!head && r.fields.count("content-length")) length = std::stoul(r.field("content-length"));
  r.body = text->substr(head_end + 4, length);
  text->erase(0, std::min(text->size(), head_end + 4 + length));
  return r;
}

class WebPageTest : public ServiceTest {
 protected:
  Response request(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string text = exchange(
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
        (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body);
    return takeResponse(&text);
  }
};

TEST_F(WebPageTest, ServesEveryFileWithTypeAndSafetyHeaders) {
  struct Case {
    const char* path;
    const char* type;
    const char* marker;
  };
  const char* const script = "text/javascript; charset=utf-8";
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<!DOCTYPE html>"},
      {"/app.js", script, "getRegisterImage"},
      {"/rpc.js", script, "methodResponse"},
      {"/tables.js", script, "owners-body"},
      {"/trace.js", script, "getTrace"},
      {"/app.css", "text/css; charset=utf-8", ".bits"},
  };
  std::set<std::string> tested;
  for (const Case& c : cases) tested.insert(c.path);
  for (const WebPage::Asset& asset : WebPage::assets()) {
    EXPECT_EQ(1u, tested.count(asset.path)) << asset.path << " is served but has no case here";
  }
  const std::string policy = request("GET", "/").field("content-security-policy");
  EXPECT_EQ(0u, policy.find("default-src 'none'; script-src 'self';")) << policy;
  for (const Case& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + c.path);
      const Response r = request(method, c.path);
      EXPECT_EQ(200, r.status);
      EXPECT_EQ(c.type, r.field("content-type"));
      EXPECT_EQ("nosniff", r.field("x-content-type-options"));
      EXPECT_EQ("no-cache", r.field("cache-control"));
      EXPECT_EQ("DENY", r.field("x-frame-options"));
      EXPECT_EQ("no-referrer", r.field("referrer-policy"));
      EXPECT_EQ(policy, r.field("content-security-policy"));
      ASSERT_EQ(1u, r.fields.count("content-length"));
      const size_t length = std::stoul(r.field("content-length"));
      EXPECT_LT(100u, length);
      if (std::string(method) == "GET") {
        EXPECT_EQ(length, r.body.size());
        EXPECT_NE(std::string::npos, r.body.find(c.marker));
      } else {
        EXPECT_TRUE(r.body.empty()) << "a HEAD answer carries no body";
      }
    }
  }
}

TEST_F(WebPageTest, RefusesOtherMethodsOnThePagesPaths) {
  for (const WebPage::Asset& asset : WebPage::assets()) {
    const std::string path = asset.path;
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      const Response r =
          request(method, path, std::string(method) == "POST" ? methodCall("isInputInUse") : "");
      EXPECT_EQ(405, r.status);
      EXPECT_EQ("GET, HEAD", r.field("allow"));
      EXPECT_EQ("nosniff", r.field("x-content-type-options"));
      EXPECT_EQ(std::string::npos, r.body.find("<!DOCTYPE")) << r.body;
    }
  }
}

TEST_F(WebPageTest, EveryOtherPathStillAnswers404) {
  for (const char* path : {"/index.html", "/app.js/", "/APP.JS", "/app.js.map", "/app", "//", "/../app.js",
                           "/favicon.ico", "/web/rpc.js"}) {
    SCOPED_TRACE(path);
    const Response r = request("GET", path);
    EXPECT_EQ(404, r.status);
    EXPECT_EQ(std::string::npos, r.body.find("getRegisterImage"));
  }
}

// True once `text` holds a whole response (headers and Content-Length bytes).
bool holdsResponse(const std::string& text, bool head) {
  const size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  if (head) return true;
  const std::string fields = lower(text.substr(0, head_end));
  const size_t field = fields.find("\r\ncontent-length:");
  const size_t length = field == std::string::npos ? 0 : std::stoul(fields.substr(field + 17));
  return text.size() >= head_end + 4 + length;
}

// Reads one whole response, waiting at most a few seconds for it.
Response readResponse(RawConnection& connection, bool head = false) {
  std::string text;
  for (int i = 0; i < 50 && !holdsResponse(text, head); ++i) text += connection.readOnce(100);
  return takeResponse(&text, head);
}

// A refused request's body is never taken for the next request on the
// connection, and the page and XML-RPC calls share a kept-alive connection as
// a browser uses it.
TEST_F(WebPageTest, KeptAliveConnectionsCarryPageAndCallsWithoutSmuggling) {
  {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    const std::string hidden = "GET /app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(connection.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(hidden.size()) + "\r\n\r\n" + hidden));
    std::string text = connection.readAll(1000);
    EXPECT_EQ(405, takeResponse(&text).status);
    EXPECT_EQ(std::string::npos, text.find(" 200 ")) << "the body was served as a request:\n" << text;
  }
  RawConnection connection(port_);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send("GET /app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const Response css = readResponse(connection);
  EXPECT_EQ(200, css.status);
  EXPECT_EQ("text/css; charset=utf-8", css.field("content-type"));
  ASSERT_TRUE(connection.send(httpPost("/RPC2", methodCall("isConnectController"), true)));
  const Response call = readResponse(connection);
  EXPECT_EQ(200, call.status);
  EXPECT_NE(std::string::npos, call.body.find("<boolean>0</boolean>")) << call.body;
  ASSERT_TRUE(connection.send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const Response head = readResponse(connection, true);
  EXPECT_EQ(200, head.status);
  ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string rest = connection.readAll(1000);
  const Response page = takeResponse(&rest);
  EXPECT_EQ(200, page.status);
  EXPECT_EQ("text/html; charset=utf-8", page.field("content-type"));
  EXPECT_NE(std::string::npos, page.body.find("<!DOCTYPE html>")) << "the HEAD answer left no body behind";
}

// Cell networks are offline and the page is read only: the files reference
// nothing on another host and name no method that changes the image.
TEST_F(WebPageTest, FilesLoadNothingFromElsewhereAndCallOnlyReadMethods) {
  const std::string page = request("GET", "/").body;
  EXPECT_NE(std::string::npos, page.find("<script type=\"module\" src=\"/app.js\">"));
  EXPECT_NE(std::string::npos, page.find("<link rel=\"stylesheet\" href=\"/app.css\">"));
  for (const WebPage::Asset& asset : WebPage::assets()) {
    SCOPED_TRACE(asset.path);
    const std::string file = request("GET", asset.path).body;
    EXPECT_EQ(std::string::npos, file.find("://"));
    EXPECT_EQ(std::string::npos, file.find("@import"));
    EXPECT_EQ(std::string::npos, file.find("url("));
    if (std::string(asset.content_type).rfind("text/javascript", 0) != 0) continue;
    EXPECT_EQ(std::string::npos, file.find("innerHTML"));
    EXPECT_EQ(std::string::npos, file.find("insertAdjacentHTML"));
    EXPECT_EQ(std::string::npos, file.find("import("));
    for (const char* writer : {"occupyInput", "releaseInput", "setInputBoolData", "setInputIntData",
                               "setInputDoubleData", "setExternIORange"}) {
      EXPECT_EQ(std::string::npos, file.find(writer)) << writer;
    }
  }
  const std::string script = request("GET", "/app.js").body;
  EXPECT_NE(std::string::npos, script.find("call('getBridgeStatus')"));
  EXPECT_NE(std::string::npos, script.find("call('getRegisterImage')"));
}

// The page loads /app.js; every module a served script imports is served
// too (a module left out of the embedded files would stop the whole page),
// and every served script is imported by one.
TEST_F(WebPageTest, ScriptModulesImportOnlyServedFiles) {
  std::set<std::string> scripts;
  for (const WebPage::Asset& asset : WebPage::assets()) {
    if (std::string(asset.content_type).rfind("text/javascript", 0) == 0) scripts.insert(asset.path);
  }
  std::set<std::string> imported = {"/app.js"};
  for (const std::string& path : scripts) {
    const std::string file = request("GET", path).body;
    for (size_t at = file.find("\nimport "); at != std::string::npos; at = file.find("\nimport ", at + 1)) {
      const std::string line = file.substr(at + 1, file.find('\n', at + 1) - at - 1);
      const size_t from = line.find(" from './");
      ASSERT_NE(std::string::npos, from) << path << ": " << line;
      const size_t name = from + 9;
      const std::string target = "/" + line.substr(name, line.find('\'', name) - name);
      EXPECT_EQ(1u, scripts.count(target)) << path << " imports " << target << ", which is not served";
      imported.insert(target);
    }
  }
  EXPECT_EQ(scripts, imported) << "a served script that nothing imports";
}

}  // namespace

}  // namespace fieldbus
