/*
 * Turns xmlrpc-c values into XML-RPC call, response and fault bodies held in strings. openValue
 * writes a scalar whole; for an array or struct it writes only the opening tags and pushes a
 * Container. appendValueWithin then takes one element at a time from the top Container, adding
 * member wrappers and closing tags, and checks the byte limit between steps. All text passes
 * through appendEscaped, which uses xmlCharLength to reject, or in lenient mode replace, bytes XML
 * cannot carry. writeCall, writeResponse and writeFault wrap that output in fixed envelopes that
 * begin with kHeader.
 */
#include "wire/XmlRpcWriter.h"

#include <xmlrpc-c/base.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "text/Text.h"

namespace fieldbus {

namespace xmlrpc_wire {

namespace {

constexpr char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Length of the UTF-8 sequence at text[pos] if it encodes a character XML 1.0
// can carry; 0 otherwise.
size_t xmlCharLength(const std::string& text, size_t pos) {
  const std::string_view rest = std::string_view(text).substr(pos);
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(rest[i]); };
  // Below 0x80, only control bytes other than tab, line feed and carriage return are refused; 0x7F
  // passes, as XML 1.0 allows it.
  if (byte(0) < 0x80) return byte(0) >= 0x20 || byte(0) == '\t' || byte(0) == '\n' || byte(0) == '\r' ? 1 : 0;
  // The length from text::utf8Length is returned as is, so a 0 from it reads to the caller as a
  // byte XML cannot carry.
  const size_t length = text::utf8Length(rest);
  // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are well-formed but no XML characters.
  if (length == 3 && byte(0) == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE) return 0;
  return length;
}

// Appends `text` escaped for element content. A character XML cannot carry
// throws std::invalid_argument, or becomes '?' when `lenient`.
void appendEscaped(std::string& out, const std::string& text, bool lenient = false) {
  // The escaped cases advance by one byte at the bottom of the loop, and the default case advances
  // by the sequence length itself. For example, "a<é" becomes "a", "&lt;", then the two bytes C3
  // A9 copied unchanged.
  for (size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':  // a literal one would reach the reader as a line feed
        out += "&#13;";
        break;
      default: {
        const size_t length = xmlCharLength(text, pos);
        if (length == 0) {
          // On this throw, `out` already holds the text escaped before the bad byte.
          if (!lenient) throw std::invalid_argument("text holds bytes that are not XML characters in UTF-8");
          out += '?';
          ++pos;
          continue;
        }
        out.append(text, pos, length);
        pos += length;
        continue;
      }
    }
    ++pos;
  }
}

template <typename Int>
void appendInteger(std::string& out, Int number) {
  // Twenty-four bytes exceed the 20 characters of the most negative 64-bit integer, so to_chars
  // cannot run out of room for int or xmlrpc_int64.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), number);
  out.append(buffer, result.ptr);
}

void appendBase64(std::string& out, const xmlrpc_c::cbytestring& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  // Each full group of three bytes becomes four digits, six bits at a time. For example, "Man" (4D
  // 61 6E) gives group 0x4D616E and writes "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kDigits[group >> 18];
    out += kDigits[(group >> 12) & 63];
    out += kDigits[(group >> 6) & 63];
    out += kDigits[group & 63];
  }
  // One leftover byte becomes two digits and "==", as in "M" giving "TQ=="; two leftover bytes
  // become three digits and "=".
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  uint32_t group = uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
  out += kDigits[group >> 18];
  out += kDigits[(group >> 12) & 63];
  out += rest == 2 ? kDigits[(group >> 6) & 63] : '=';
  out += '=';
}

void appendDateTime(std::string& out, const xmlrpc_c::value& value) {
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  xmlrpc_datetime dt{};
  xmlrpc_read_datetime(&env, value.cValueP, &dt);
  const bool failed = env.fault_occurred;
  // The env is cleaned before any throw, so no fault text is left held by it.
  xmlrpc_env_clean(&env);
  if (failed) throw std::invalid_argument("unreadable dateTime value");
  char buffer[64];
  int length = std::snprintf(buffer, sizeof(buffer), "%04u%02u%02uT%02u:%02u:%02u", dt.Y, dt.M, dt.D, dt.h,
                             dt.m, dt.s);
  // Microseconds are written only when they are not zero, always as six digits. The length > 0
  // test keeps a failed first snprintf from offsetting the buffer.
  if (dt.u != 0 && length > 0) {
    length += std::snprintf(buffer + length, sizeof(buffer) - static_cast<size_t>(length), ".%06u", dt.u);
  }
  out.append(buffer, static_cast<size_t>(length));
}

// One array or struct being written: its elements and the next one to write.
struct Container {
  // For a struct, names[k] is the name of items[k]; arrays leave names empty. `next` runs from 0
  // up to items.size(), and the container closes when it gets there.
  bool is_struct = false;
  std::vector<xmlrpc_c::value> items;
  std::vector<std::string> names;  // struct member names, beside items
  size_t next = 0;
};

// Writes `<value>` and a scalar whole, or opens a container and pushes it.
void openValue(std::string& out, const xmlrpc_c::value& value, std::vector<Container>& stack) {
  // Every scalar case closes its own </value>. The array and struct cases leave it open for
  // appendValueWithin to close once their elements are written.
  if (!value.isInstantiated()) throw std::invalid_argument("value not instantiated");
  out += "<value>";
  switch (value.type()) {
    case xmlrpc_c::value::TYPE_INT:
      out += "<i4>";
      appendInteger(out, static_cast<int>(xmlrpc_c::value_int(value)));
      out += "</i4></value>";
      return;
    case xmlrpc_c::value::TYPE_I8:
      out += "<i8>";
      appendInteger(out, static_cast<xmlrpc_int64>(xmlrpc_c::value_i8(value)));
      out += "</i8></value>";
      return;
    case xmlrpc_c::value::TYPE_BOOLEAN:
      out += static_cast<bool>(xmlrpc_c::value_boolean(value)) ? "<boolean>1</boolean></value>"
                                                               : "<boolean>0</boolean></value>";
      return;
    case xmlrpc_c::value::TYPE_DOUBLE:
      out += "<double>";
      out += formatDouble(xmlrpc_c::value_double(value));
      out += "</double></value>";
      return;
    case xmlrpc_c::value::TYPE_STRING:
      out += "<string>";
      appendEscaped(out, xmlrpc_c::value_string(value));
      out += "</string></value>";
      return;
    case xmlrpc_c::value::TYPE_DATETIME:
      out += "<dateTime.iso8601>";
      appendDateTime(out, value);
      out += "</dateTime.iso8601></value>";
      return;
    case xmlrpc_c::value::TYPE_BYTESTRING:
      out += "<base64>";
      appendBase64(out, xmlrpc_c::value_bytestring(value).vectorUcharValue());
      out += "</base64></value>";
      return;
    case xmlrpc_c::value::TYPE_NIL:
      out += "<nil/></value>";
      return;
    case xmlrpc_c::value::TYPE_ARRAY: {
      out += "<array><data>";
      Container array;
      array.items = xmlrpc_c::value_array(value).vectorValueValue();
      stack.push_back(std::move(array));
      return;
    }
    case xmlrpc_c::value::TYPE_STRUCT: {
      out += "<struct>";
      Container members;
      members.is_struct = true;
      // std::map iterates by key, so struct members are written sorted by name, whatever order
      // they were built in.
      const std::map<std::string, xmlrpc_c::value> map = xmlrpc_c::value_struct(value);
      for (const auto& member : map) {
        members.names.push_back(member.first);
        members.items.push_back(member.second);
      }
      stack.push_back(std::move(members));
      return;
    }
    default:
      throw std::invalid_argument("value of a type XML-RPC cannot carry");
  }
}

void appendValueWithin(std::string& out, const xmlrpc_c::value& root, std::size_t max_bytes) {
  std::vector<Container> stack;
  openValue(out, root, stack);
  // The stack replaces recursion. Its top is the innermost open container, and each pass either
  // writes one element of it or closes it.
  while (!stack.empty()) {
    // Checked before every step, so `out` passes the limit by at most one scalar or one closing
    // tag before the throw.
    if (out.size() > max_bytes) throw TooLarge("the answer passes " + std::to_string(max_bytes) + " bytes");
    Container& top = stack.back();
    if (top.next == top.items.size()) {
      out += top.is_struct ? "</struct></value>" : "</data></array></value>";
      stack.pop_back();
      // A closed container that was a struct member still has its <member> open; the parent
      // struct's member is ended here.
      if (!stack.empty() && stack.back().is_struct) out += "</member>";
      continue;
    }
    const size_t index = top.next++;
    const bool in_struct = top.is_struct;
    if (in_struct) {
      out += "<member><name>";
      appendEscaped(out, top.names[index]);
      out += "</name>";
    }
    const xmlrpc_c::value item = top.items[index];  // `top` may move when a container is pushed
    const size_t depth = stack.size();
    openValue(out, item, stack);
    // Only a scalar leaves the stack depth unchanged, so its member closes now. A pushed
    // container's member is closed when that container pops.
    if (in_struct && stack.size() == depth) out += "</member>";
  }
  // The root scalar never enters the loop, so this check is the only one it gets; it also covers
  // the last closing tags.
  if (out.size() > max_bytes) throw TooLarge("the answer passes " + std::to_string(max_bytes) + " bytes");
}

// With SIZE_MAX as the limit, no size check can fire, so only std::invalid_argument can escape.
void appendValue(std::string& out, const xmlrpc_c::value& root) { appendValueWithin(out, root, SIZE_MAX); }

}  // namespace

std::string writeCall(const std::string& method, const xmlrpc_c::paramList& params) {
  std::string out = kHeader;
  out += "<methodCall><methodName>";
  appendEscaped(out, method);
  out += "</methodName>\r\n<params>\r\n";
  for (unsigned int i = 0; i < params.size(); ++i) {
    out += "<param>";
    appendValue(out, params[i]);
    out += "</param>\r\n";
  }
  out += "</params>\r\n</methodCall>\r\n";
  return out;
}

std::string writeResponse(const xmlrpc_c::value& value) {
  std::string out = kHeader;
  out += "<methodResponse>\r\n<params>\r\n<param>";
  appendValue(out, value);
  out += "</param>\r\n</params>\r\n</methodResponse>\r\n";
  return out;
}

// These two strings must match the envelope writeResponse builds from kHeader, so that answers
// assembled with appendValue read the same.
const char* const kResponseOpening =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n<params>\r\n<param>";
const char* const kResponseClosing = "</param>\r\n</params>\r\n</methodResponse>\r\n";

std::string writeResponse(const xmlrpc_c::value& value, std::size_t max_bytes) {
  std::string out = kResponseOpening;
  appendValueWithin(out, value, max_bytes);
  out += kResponseClosing;
  // The closing text is counted too, so the returned body never exceeds max_bytes.
  if (out.size() > max_bytes) throw TooLarge("the answer passes " + std::to_string(max_bytes) + " bytes");
  return out;
}

void appendValue(std::string& out, const xmlrpc_c::value& value, std::size_t max_bytes) {
  appendValueWithin(out, value, max_bytes);
}

std::string writeFault(int code, const std::string& text) {
  std::string out = kHeader;
  out += "<methodResponse>\r\n<fault>\r\n<value><struct>\r\n<member><name>faultCode</name><value><i4>";
  appendInteger(out, code);
  out += "</i4></value></member>\r\n<member><name>faultString</name><value><string>";
  // Lenient escaping is why a fault can still be written for text that itself caused an error.
  appendEscaped(out, text, true);
  out += "</string></value></member>\r\n</struct></value>\r\n</fault>\r\n</methodResponse>\r\n";
  return out;
}

xmlrpc_c::value_string exactString(const std::string& text) {
  return xmlrpc_c::value_string(text, xmlrpc_c::value_string::nlCode_lf);
}

std::string formatDouble(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("XML-RPC carries finite doubles only");
  // The longest plain form is that of the smallest subnormal: "-0.", 323
  // zeros and one digit.
  char buffer[400];
  // Fixed format with no precision gives the shortest digits that read back to the same double;
  // for example, 0.1 gives "0.1" and 1e21 gives "1000000000000000000000".
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  if (result.ec != std::errc()) throw std::invalid_argument("double does not fit the buffer");
  return std::string(buffer, result.ptr);
}

}  // namespace xmlrpc_wire

}  // namespace fieldbus
