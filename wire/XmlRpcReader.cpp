#include "wire/XmlRpcReader.h"

#include <expat.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "wire/XmlRpcWriter.h"

namespace fieldbus {

namespace xmlrpc_wire {

namespace {

enum class Tag {
  Document,
  MethodCall,
  MethodResponse,
  MethodName,
  Params,
  Param,
  Fault,
  Value,
  Int,
  I8,
  Boolean,
  String,
  Double,
  DateTime,
  Base64,
  Nil,
  Array,
  Data,
  Struct,
  Member,
  Name,
  Unknown,
};

// The element of that name; Unknown for any other. Chosen by length first,
// since this runs for every element of every call.
Tag tagOf(std::string_view name) {
  switch (name.size()) {
    case 2:
      if (name == "i4") return Tag::Int;
      if (name == "i8") return Tag::I8;
      break;
    case 3:
      if (name == "int") return Tag::Int;
      if (name == "nil") return Tag::Nil;
      break;
    case 4:
      if (name == "name") return Tag::Name;
      if (name == "data") return Tag::Data;
      break;
    case 5:
      if (name == "value") return Tag::Value;
      if (name == "array") return Tag::Array;
      if (name == "param") return Tag::Param;
      if (name == "fault") return Tag::Fault;
      if (name == "ex:i8") return Tag::I8;
      break;
    case 6:
      if (name == "member") return Tag::Member;
      if (name == "string") return Tag::String;
      if (name == "double") return Tag::Double;
      if (name == "struct") return Tag::Struct;
      if (name == "params") return Tag::Params;
      if (name == "base64") return Tag::Base64;
      if (name == "ex:nil") return Tag::Nil;
      break;
    case 7:
      if (name == "boolean") return Tag::Boolean;
      break;
    case 10:
      if (name == "methodName") return Tag::MethodName;
      if (name == "methodCall") return Tag::MethodCall;
      break;
    case 14:
      if (name == "methodResponse") return Tag::MethodResponse;
      break;
    case 16:
      if (name == "dateTime.iso8601") return Tag::DateTime;
      break;
    default:
      break;
  }
  return Tag::Unknown;
}

bool isScalar(Tag tag) {
  switch (tag) {
    case Tag::Int:
    case Tag::I8:
    case Tag::Boolean:
    case Tag::String:
    case Tag::Double:
    case Tag::DateTime:
    case Tag::Base64:
    case Tag::Nil:
      return true;
    default:
      return false;
  }
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool allSpace(std::string_view text) {
  for (char c : text) {
    if (!isXmlSpace(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and one or more decimal digits, nothing else.
template <typename Int>
bool parseInteger(std::string_view text, Int* value) {
  text = trim(text);
  // One sign at most: "+-5" is no number.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty() || (text.front() == '-' && text.size() == 1)) return false;
  for (size_t i = text.front() == '-' ? 1 : 0; i < text.size(); ++i) {
    if (!isDigit(text[i])) return false;
  }
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Exactly `count` digits at text[*pos], as a number; advances *pos.
bool readDigits(std::string_view text, size_t* pos, size_t count, unsigned int* value) {
  if (*pos + count > text.size()) return false;
  unsigned int number = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[*pos + i];
    if (!isDigit(c)) return false;
    number = number * 10 + static_cast<unsigned int>(c - '0');
  }
  *pos += count;
  *value = number;
  return true;
}

bool readChar(std::string_view text, size_t* pos, char expected) {
  if (*pos >= text.size() || text[*pos] != expected) return false;
  ++*pos;
  return true;
}

// YYYYMMDDTHH:MM:SS or YYYY-MM-DDTHH:MM:SS, optionally with a fraction of a
// second (microseconds kept).
bool parseDateTime(std::string_view text, xmlrpc_datetime* dt) {
  text = trim(text);
  size_t pos = 0;
  if (!readDigits(text, &pos, 4, &dt->Y)) return false;
  const bool dashes = readChar(text, &pos, '-');
  if (!readDigits(text, &pos, 2, &dt->M)) return false;
  if (dashes && !readChar(text, &pos, '-')) return false;
  if (!readDigits(text, &pos, 2, &dt->D) || !readChar(text, &pos, 'T') ||
      !readDigits(text, &pos, 2, &dt->h) || !readChar(text, &pos, ':') ||
      !readDigits(text, &pos, 2, &dt->m) || !readChar(text, &pos, ':') ||
      !readDigits(text, &pos, 2, &dt->s)) {
    return false;
  }
  dt->u = 0;
  if (readChar(text, &pos, '.')) {
    unsigned int scale = 100000;
    const size_t first = pos;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
      dt->u += static_cast<unsigned int>(text[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == first) return false;
  }
  if (pos != text.size()) return false;
  return dt->Y >= 1 && dt->M >= 1 && dt->M <= 12 && dt->D >= 1 && dt->D <= 31 && dt->h <= 23 && dt->m <= 59 &&
         dt->s <= 59;
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (isDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; whitespace anywhere is skipped (clients wrap
// lines).
bool parseBase64(std::string_view text, xmlrpc_c::cbytestring* bytes) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (!isXmlSpace(c)) digits += c;
  }
  if (digits.size() % 4 != 0) return false;
  size_t padding = 0;
  while (padding < 2 && padding < digits.size() && digits[digits.size() - 1 - padding] == '=') ++padding;
  bytes->clear();
  bytes->reserve(digits.size() / 4 * 3);
  uint32_t group = 0;
  const size_t data_digits = digits.size() - padding;
  for (size_t i = 0; i < data_digits; ++i) {
    const int digit = base64Digit(digits[i]);
    if (digit < 0) return false;
    group = (group << 6) | static_cast<uint32_t>(digit);
    if (i % 4 == 3) {
      bytes->push_back(static_cast<unsigned char>(group >> 16));
      bytes->push_back(static_cast<unsigned char>(group >> 8));
      bytes->push_back(static_cast<unsigned char>(group));
      group = 0;
    }
  }
  if (padding == 2) {
    bytes->push_back(static_cast<unsigned char>(group >> 4));
  } else if (padding == 1) {
    bytes->push_back(static_cast<unsigned char>(group >> 10));
    bytes->push_back(static_cast<unsigned char>(group >> 2));
  }
  return true;
}

// The salt of expat's hash tables, drawn once per process: expat would
// otherwise draw one from the system for every parser, which costs more than
// reading a small call.
unsigned long hashSalt() {
  static const unsigned long salt = [] {
    std::random_device device;
    return (static_cast<unsigned long>(device()) << 31) ^ device() ^ 1UL;
  }();
  return salt;
}

// Each thread keeps one parser and resets it for every body: connection
// threads read many calls.
XML_Parser threadParser() {
  struct Holder {
    XML_Parser parser = nullptr;
    ~Holder() {
      if (parser != nullptr) XML_ParserFree(parser);
    }
  };
  thread_local Holder holder;
  if (holder.parser == nullptr) {
    holder.parser = XML_ParserCreate(nullptr);
  } else if (!XML_ParserReset(holder.parser, nullptr)) {
    XML_ParserFree(holder.parser);
    holder.parser = XML_ParserCreate(nullptr);
  }
  if (holder.parser == nullptr) throw std::bad_alloc();
  XML_SetHashSalt(holder.parser, hashSalt());
  return holder.parser;
}

// The reader of plain documents: the XML that XML-RPC clients send, read
// without expat, since expat costs more than everything else a call does.
// It takes an optional XML declaration (version 1.0, encoding UTF-8 if
// named), elements without attributes, text of printable ASCII, tabs and
// line ends, the five predefined entities and character references to
// ASCII, and whitespace around the root element. Line ends read as expat
// reads them (CR LF and a lone CR as LF). Anything else (DOCTYPE, comments,
// CDATA, processing instructions, attributes, bytes beyond ASCII, any
// error) makes it stop and return false without saying why: the caller then
// reads the body with expat, so that every such document keeps its result,
// its fault and its message. It loops over the body once, without
// recursion, and holds at most kMaxDepth + 1 open element names.
namespace plain {

// The ASCII characters of element names: 1 those that may start one, 2 those
// that may only follow.
struct NameChars {
  constexpr NameChars() : kind() {
    for (int c = 'a'; c <= 'z'; ++c) kind[c] = 1;
    for (int c = 'A'; c <= 'Z'; ++c) kind[c] = 1;
    kind[static_cast<int>('_')] = kind[static_cast<int>(':')] = 1;
    for (int c = '0'; c <= '9'; ++c) kind[c] = 2;
    kind[static_cast<int>('-')] = kind[static_cast<int>('.')] = 2;
  }
  unsigned char kind[256];
};
constexpr NameChars kNameChars;

// The element name at body[*pos], ASCII only; empty when there is none.
std::string_view readName(std::string_view body, size_t* pos) {
  const size_t first = *pos;
  if (first >= body.size() || kNameChars.kind[static_cast<unsigned char>(body[first])] != 1) return {};
  size_t end = first + 1;
  while (end < body.size() && kNameChars.kind[static_cast<unsigned char>(body[end])] != 0) ++end;
  *pos = end;
  return body.substr(first, end - first);
}

bool skipChar(std::string_view body, size_t* pos, char c) {
  if (*pos >= body.size() || body[*pos] != c) return false;
  ++*pos;
  return true;
}

void skipSpace(std::string_view body, size_t* pos) {
  while (*pos < body.size() && isXmlSpace(body[*pos])) ++*pos;
}

bool skipLiteral(std::string_view body, size_t* pos, std::string_view literal) {
  if (body.substr(*pos, literal.size()) != literal) return false;
  *pos += literal.size();
  return true;
}

// `name`, S? '=' S? and a quoted value, which must be one of `accepted`.
bool readPseudoAttribute(std::string_view body, size_t* pos, std::string_view name,
                         std::initializer_list<std::string_view> accepted) {
  if (!skipLiteral(body, pos, name)) return false;
  skipSpace(body, pos);
  if (!skipChar(body, pos, '=')) return false;
  skipSpace(body, pos);
  if (*pos >= body.size() || (body[*pos] != '"' && body[*pos] != '\'')) return false;
  const char quote = body[(*pos)++];
  const size_t close = body.find(quote, *pos);
  if (close == std::string_view::npos) return false;
  const std::string_view value = body.substr(*pos, close - *pos);
  *pos = close + 1;
  for (std::string_view candidate : accepted) {
    if (candidate == value) return true;
  }
  return false;
}

// <?xml version="1.0"?>, optionally with encoding="UTF-8" (or "utf-8"), at
// the very start of the body; *pos after it.
bool readDeclaration(std::string_view body, size_t* pos) {
  if (!skipLiteral(body, pos, "<?xml") || *pos >= body.size() || !isXmlSpace(body[*pos])) return false;
  skipSpace(body, pos);
  if (!readPseudoAttribute(body, pos, "version", {"1.0"})) return false;
  const size_t after_version = *pos;
  skipSpace(body, pos);
  if (*pos > after_version && body.substr(*pos, 8) == "encoding") {
    if (!readPseudoAttribute(body, pos, "encoding", {"UTF-8", "utf-8"})) return false;
    skipSpace(body, pos);
  }
  return skipLiteral(body, pos, "?>");
}

// The character of the reference or entity at body[*pos] (just after '&'),
// when it is one of the five predefined entities or a character reference
// to a printable ASCII character, a tab or a line end; *pos after its ';'.
bool readReference(std::string_view body, size_t* pos, char* c) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
  for (const auto& entity : kEntities) {
    if (body.substr(*pos, entity.first.size()) == entity.first) {
      *pos += entity.first.size();
      *c = entity.second;
      return true;
    }
  }
  size_t at = *pos;
  if (!skipChar(body, &at, '#')) return false;
  const bool hex = skipChar(body, &at, 'x');
  const size_t first = at;
  unsigned int code = 0;
  for (; at < body.size() && body[at] != ';'; ++at) {
    const char d = body[at];
    unsigned int digit = 0;
    if (isDigit(d)) {
      digit = static_cast<unsigned int>(d - '0');
    } else if (hex && d >= 'a' && d <= 'f') {
      digit = static_cast<unsigned int>(d - 'a' + 10);
    } else if (hex && d >= 'A' && d <= 'F') {
      digit = static_cast<unsigned int>(d - 'A' + 10);
    } else {
      return false;
    }
    code = code * (hex ? 16 : 10) + digit;
    if (code > 0x7F) return false;  // beyond ASCII: left to expat
  }
  if (at == first || at >= body.size()) return false;
  if (code < 0x20 && code != '\t' && code != '\n' && code != '\r') return false;
  *pos = at + 1;
  *c = static_cast<char>(code);
  return true;
}

// Reads the text at body[*pos] up to the next '<' and hands it to
// sink.onPlainText in pieces; false for anything the plain reader does not
// take or when the sink refuses it.
template <typename Sink>
bool readText(std::string_view body, size_t* pos, Sink& sink) {
  size_t run = *pos;  // start of the piece not yet handed over
  size_t at = *pos;
  while (at < body.size() && body[at] != '<') {
    const char c = body[at];
    if (c == '&' || c == '\r') {
      if (at > run && !sink.onPlainText(body.substr(run, at - run))) return false;
      char decoded = '\n';
      ++at;
      if (c == '&') {
        if (!readReference(body, &at, &decoded)) return false;
      } else if (at < body.size() && body[at] == '\n') {
        ++at;  // CR LF reads as one LF
      }
      if (!sink.onPlainText(std::string_view(&decoded, 1))) return false;
      run = at;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80 ||
        (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')) {
      return false;
    }
    // "]]>" may not stand in text.
    if (c == '>' && at >= 2 && body[at - 1] == ']' && body[at - 2] == ']') return false;
    ++at;
  }
  if (at > run && !sink.onPlainText(body.substr(run, at - run))) return false;
  *pos = at;
  return true;
}

// Reads the whole of `body` into `sink` (onPlainStart, onPlainEnd,
// onPlainText); false as soon as the body is not a plain document or the sink
// refuses an event.
template <typename Sink>
bool scanDocument(std::string_view body, Sink& sink) {
  std::string_view open[kMaxDepth + 1];
  size_t depth = 0;
  bool root_read = false;
  size_t pos = 0;
  if (body.substr(0, 5) == "<?xml" && !readDeclaration(body, &pos)) return false;
  while (true) {
    if (depth == 0) {
      skipSpace(body, &pos);
      if (pos == body.size()) return root_read;
      if (root_read || body[pos] != '<') return false;
    } else if (!readText(body, &pos, sink)) {
      return false;
    }
    if (pos == body.size()) return false;  // an element left open
    ++pos;                                 // the '<'
    if (pos < body.size() && body[pos] == '/') {
      ++pos;
      const std::string_view name = readName(body, &pos);
      if (depth == 0 || name.empty() || name != open[depth - 1]) return false;
      skipSpace(body, &pos);
      if (!skipChar(body, &pos, '>')) return false;
      --depth;
      if (!sink.onPlainEnd()) return false;
      root_read = depth == 0;
      continue;
    }
    const std::string_view name = readName(body, &pos);
    if (name.empty()) return false;  // '<!', '<?' or no name
    skipSpace(body, &pos);
    const bool empty = skipChar(body, &pos, '/');
    if (!skipChar(body, &pos, '>')) return false;  // attributes among others
    if (!sink.onPlainStart(name)) return false;
    if (empty) {
      if (!sink.onPlainEnd()) return false;
      root_read = depth == 0;
    } else {
      if (depth == kMaxDepth + 1) return false;
      open[depth++] = name;
    }
  }
}

}  // namespace plain

// One open element and what has been read inside it so far.
struct Frame {
  explicit Frame(Tag t) : tag(t) {}
  Tag tag;
  int children = 0;
  std::string text;                                // scalars, names, untyped values
  std::optional<xmlrpc_c::value> value;            // Value, Param, Fault, Member, Array: the value read
  std::string name;                                // Member
  std::vector<xmlrpc_c::value> items;              // Data
  std::map<std::string, xmlrpc_c::value> members;  // Struct
};

// The expat handlers and the stack they share. A handler that finds the body
// wrong records why and stops the parser; every handler does nothing once a
// failure is recorded, since expat may deliver a few more events.
class Reader {
 public:
  explicit Reader(Tag root) : root_(root) {
    stack_.reserve(16);
    stack_.emplace_back(Tag::Document);
  }

  Tag root() const { return root_; }
  size_t limit() const { return root_ == Tag::MethodCall ? kMaxBodyBytes : kMaxResponseBytes; }

  // Reads `body` with expat; throws ReadError.
  void parse(std::string_view body) {
    const size_t limit = this->limit();
    if (body.size() > limit) {
      throw ReadError(kLimitExceededCode, "body of " + std::to_string(body.size()) +
                                              " bytes is larger than the limit of " + std::to_string(limit));
    }
    XML_Parser parser = threadParser();
    parser_ = parser;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Reader::onStart, &Reader::onEnd);
    XML_SetCharacterDataHandler(parser, &Reader::onText);
    XML_SetStartDoctypeDeclHandler(parser, &Reader::onDoctype);
    XML_SetEntityDeclHandler(parser, &Reader::onEntity);
    const XML_Status status = XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
    if (status != XML_STATUS_OK && error_code_ == 0) {
      error_code_ = kParseErrorCode;
      error_text_ = std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(parser)) +
                    " at line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                    std::to_string(XML_GetCurrentColumnNumber(parser));
    }
    parser_ = nullptr;
    if (error_code_ != 0) throw ReadError(error_code_, error_text_);
    if (!done_) throw ReadError(kParseErrorCode, "no XML-RPC document");
  }

  // Reads `body` without expat when it is a plain document (see
  // plain::scanDocument): true when it was read whole and is a correct call
  // or response. False for anything else, with this reader left unusable:
  // the caller reads the body anew with expat, which gives every other
  // document its result or its fault.
  bool parsePlain(std::string_view body) {
    if (body.size() > limit()) return false;
    return plain::scanDocument(body, *this) && error_code_ == 0 && done_;
  }

  // The events of plain::scanDocument; each returns false once the body is
  // known wrong.
  bool onPlainStart(std::string_view name) {
    guard([&](Reader& r) { r.start(name); });
    return error_code_ == 0;
  }
  bool onPlainEnd() {
    guard([](Reader& r) { r.end(); });
    return error_code_ == 0;
  }
  bool onPlainText(std::string_view text) {
    guard([&](Reader& r) { r.text(text); });
    return error_code_ == 0;
  }

  std::string method;
  xmlrpc_c::paramList params;
  int param_count = 0;
  std::optional<xmlrpc_c::value> fault;

 private:
  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** /*attributes*/) {
    static_cast<Reader*>(self)->guard([&](Reader& r) { r.start(std::string_view(name)); });
  }
  static void XMLCALL onEnd(void* self, const XML_Char* /*name*/) {
    static_cast<Reader*>(self)->guard([](Reader& r) { r.end(); });
  }
  static void XMLCALL onText(void* self, const XML_Char* text, int length) {
    static_cast<Reader*>(self)->guard(
        [&](Reader& r) { r.text(std::string_view(text, static_cast<size_t>(length))); });
  }
  static void XMLCALL onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(self)->fail(kRefusedCode, "document type declarations are not accepted");
  }
  static void XMLCALL onEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                               const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(self)->fail(kRefusedCode, "document type declarations are not accepted");
  }

  // Runs a handler body; nothing may propagate through expat's C frames.
  template <typename Body>
  void guard(Body body) {
    if (error_code_ != 0) return;
    try {
      body(*this);
    } catch (const std::bad_alloc&) {
      fail(kLimitExceededCode, "out of memory while reading the request");
    } catch (const std::exception& e) {
      fail(kParseErrorCode, std::string("unreadable value: ") + e.what());
    } catch (...) {
      fail(kParseErrorCode, "unreadable value");
    }
  }

  void fail(int code, const std::string& text) {
    if (error_code_ != 0) return;
    error_code_ = code;
    error_text_ = text;
    if (parser_ != nullptr) XML_StopParser(parser_, XML_FALSE);
  }

  // True when `child` may open inside `parent` after the children it has.
  bool allowed(const Frame& parent, Tag child) const {
    switch (parent.tag) {
      case Tag::Document:
        return child == root_ && !done_ && parent.children == 0;
      case Tag::MethodCall:
        return (child == Tag::MethodName && parent.children == 0) ||
               (child == Tag::Params && parent.children == 1);
      case Tag::MethodResponse:
        return (child == Tag::Params || child == Tag::Fault) && parent.children == 0;
      case Tag::Params:
        return child == Tag::Param;
      case Tag::Param:
      case Tag::Fault:
        return child == Tag::Value && parent.children == 0;
      case Tag::Value:
        return (isScalar(child) || child == Tag::Array || child == Tag::Struct) && parent.children == 0;
      case Tag::Array:
        return child == Tag::Data && parent.children == 0;
      case Tag::Data:
        return child == Tag::Value;
      case Tag::Struct:
        return child == Tag::Member;
      case Tag::Member:
        return (child == Tag::Name && parent.children == 0) || (child == Tag::Value && parent.children == 1);
      default:
        return false;
    }
  }

  void start(std::string_view name) {
    // The document frame does not count as a level.
    if (stack_.size() > static_cast<size_t>(kMaxDepth)) {
      fail(kLimitExceededCode, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      return;
    }
    const Tag tag = tagOf(name);
    // Counted as the elements open, before any value is built.
    if (tag == Tag::Value && root_ == Tag::MethodCall && ++values_ > kMaxValues) {
      fail(kLimitExceededCode, "more than " + std::to_string(kMaxValues) + " values");
      return;
    }
    Frame& parent = stack_.back();
    if (tag == Tag::Unknown || !allowed(parent, tag)) {
      // The plain reader leaves a wrong body to expat, which tells the line.
      fail(kParseErrorCode, "not an XML-RPC " + std::string(root_ == Tag::MethodCall ? "call" : "response") +
                                ": unexpected element at line " +
                                std::to_string(parser_ != nullptr ? XML_GetCurrentLineNumber(parser_) : 0));
      return;
    }
    if (parent.tag == Tag::Value) {
      if (!allSpace(parent.text)) {
        fail(kParseErrorCode, "a value holds both text and a typed element");
        return;
      }
    }
    ++parent.children;
    stack_.emplace_back(tag);
  }

  void text(std::string_view text) {
    Frame& top = stack_.back();
    const bool collects = isScalar(top.tag) || top.tag == Tag::Name || top.tag == Tag::MethodName ||
                          (top.tag == Tag::Value && top.children == 0);
    if (collects) {
      top.text.append(text);
    } else if (!allSpace(text)) {
      fail(kParseErrorCode, "text where XML-RPC allows none");
    }
  }

  // A string as read: a carriage return (written &#13;) stays one.
  static xmlrpc_c::value text(const std::string& content) { return exactString(content); }

  // Reads the scalar `frame` holds into `out`, built there: a value copied
  // is a reference count taken under a lock.
  static void scalar(const Frame& frame, std::optional<xmlrpc_c::value>& out) {
    switch (frame.tag) {
      case Tag::Int: {
        int32_t number = 0;
        if (!parseInteger(frame.text, &number))
          throw std::invalid_argument("<int> does not hold a 32-bit integer");
        out.emplace(xmlrpc_c::value_int(number));
        return;
      }
      case Tag::I8: {
        int64_t number = 0;
        if (!parseInteger(frame.text, &number))
          throw std::invalid_argument("<i8> does not hold a 64-bit integer");
        out.emplace(xmlrpc_c::value_i8(number));
        return;
      }
      case Tag::Boolean: {
        const std::string_view digit = trim(frame.text);
        if (digit != "0" && digit != "1") throw std::invalid_argument("<boolean> does not hold 0 or 1");
        out.emplace(xmlrpc_c::value_boolean(digit == "1"));
        return;
      }
      case Tag::Double: {
        double number = 0;
        if (!parseDouble(trim(frame.text), &number)) {
          throw std::invalid_argument("<double> does not hold a finite decimal number");
        }
        out.emplace(xmlrpc_c::value_double(number));
        return;
      }
      case Tag::DateTime: {
        xmlrpc_datetime dt{};
        if (!parseDateTime(frame.text, &dt)) {
          throw std::invalid_argument("<dateTime.iso8601> does not hold a date and time");
        }
        out.emplace(xmlrpc_c::value_datetime(dt));
        return;
      }
      case Tag::Base64: {
        xmlrpc_c::cbytestring bytes;
        if (!parseBase64(frame.text, &bytes)) throw std::invalid_argument("<base64> does not hold base64");
        out.emplace(xmlrpc_c::value_bytestring(bytes));
        return;
      }
      case Tag::Nil:
        if (!allSpace(frame.text)) throw std::invalid_argument("<nil/> holds text");
        out.emplace(xmlrpc_c::value_nil());
        return;
      default:
        out.emplace(text(frame.text));
        return;
    }
  }

  // Closes the top element into its parent; the frame is dropped after, not
  // moved out first (a frame is large).
  void end() {
    close(stack_.back(), stack_[stack_.size() - 2]);
    stack_.pop_back();
  }

  void close(Frame& frame, Frame& parent) {
    switch (frame.tag) {
      case Tag::Value: {
        if (!frame.value) frame.value.emplace(text(frame.text));
        if (parent.tag == Tag::Data) {
          parent.items.push_back(*frame.value);
        } else {
          parent.value.emplace(*frame.value);  // Param, Fault or Member: one value each
        }
        return;
      }
      case Tag::Data:
        parent.value.emplace(xmlrpc_c::value_array(frame.items));
        return;
      case Tag::Array:
        if (!frame.value) return fail(kParseErrorCode, "<array> without <data>");
        parent.value.emplace(*frame.value);
        return;
      case Tag::Struct:
        parent.value.emplace(xmlrpc_c::value_struct(frame.members));
        return;
      case Tag::Member:
        if (!frame.value) return fail(kParseErrorCode, "<member> without <name> and <value>");
        // xmlrpc-c crashes building a struct with a member name it cannot
        // hold, and it holds no character beyond U+FFFF (four UTF-8 bytes).
        for (char c : frame.name) {
          if (static_cast<unsigned char>(c) >= 0xF0) {
            return fail(kParseErrorCode, "a member name holds a character beyond U+FFFF");
          }
        }
        if (!parent.members.emplace(frame.name, *frame.value).second) {
          return fail(kParseErrorCode, "<struct> names a member twice");
        }
        return;
      case Tag::Name:
        parent.name = std::move(frame.text);
        return;
      case Tag::MethodName:
        if (frame.text.empty()) return fail(kParseErrorCode, "empty <methodName>");
        method = std::move(frame.text);
        return;
      case Tag::Param:
        if (!frame.value) return fail(kParseErrorCode, "<param> without <value>");
        params.add(*frame.value);
        ++param_count;
        return;
      case Tag::Fault:
        if (!frame.value) return fail(kParseErrorCode, "<fault> without <value>");
        fault.emplace(*frame.value);
        return;
      case Tag::MethodCall:
        if (frame.children == 0) return fail(kParseErrorCode, "<methodCall> without <methodName>");
        done_ = true;
        return;
      case Tag::MethodResponse:
        if (!fault && param_count != 1) return fail(kParseErrorCode, "a response carries exactly one value");
        done_ = true;
        return;
      case Tag::Params:
        return;
      default:
        if (isScalar(frame.tag)) scalar(frame, parent.value);
        return;
    }
  }

  Tag root_;
  XML_Parser parser_ = nullptr;
  std::vector<Frame> stack_;
  bool done_ = false;
  int error_code_ = 0;
  std::size_t values_ = 0;
  std::string error_text_;
};

// Reads `body` into `reader` by `path`; false when kPlain leaves it to expat.
bool read(Reader& reader, std::string_view body, ReadPath path) {
  if (path == ReadPath::kExpat) {
    reader.parse(body);
    return true;
  }
  if (reader.parsePlain(body)) return true;
  if (path == ReadPath::kPlain) return false;
  reader = Reader(reader.root());
  reader.parse(body);
  return true;
}

}  // namespace

std::optional<MethodCall> readCall(std::string_view body, ReadPath path) {
  Reader reader(Tag::MethodCall);
  if (!read(reader, body, path)) return std::nullopt;
  return MethodCall{std::move(reader.method), std::move(reader.params)};
}

MethodCall readCall(std::string_view body) { return *readCall(body, ReadPath::kAny); }

std::optional<MethodResponse> readResponse(std::string_view body, ReadPath path) {
  Reader reader(Tag::MethodResponse);
  if (!read(reader, body, path)) return std::nullopt;
  MethodResponse response;
  if (!reader.fault) {
    response.value = reader.params[0];
    return response;
  }
  const xmlrpc_c::value& fault = *reader.fault;
  if (fault.type() != xmlrpc_c::value::TYPE_STRUCT) {
    throw ReadError(kParseErrorCode, "a fault's value is not a struct");
  }
  const std::map<std::string, xmlrpc_c::value> members = xmlrpc_c::value_struct(fault);
  const auto code = members.find("faultCode");
  const auto text = members.find("faultString");
  if (code == members.end() || code->second.type() != xmlrpc_c::value::TYPE_INT || text == members.end() ||
      text->second.type() != xmlrpc_c::value::TYPE_STRING) {
    throw ReadError(kParseErrorCode, "a fault needs an int faultCode and a string faultString");
  }
  response.is_fault = true;
  response.fault_code = xmlrpc_c::value_int(code->second);
  response.fault_string = xmlrpc_c::value_string(text->second);
  return response;
}

MethodResponse readResponse(std::string_view body) { return *readResponse(body, ReadPath::kAny); }

bool parseDouble(std::string_view text, double* value) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const size_t number_start = pos;
  // The decimal exponent of the first non-zero digit tells an underflow from
  // an overflow when the conversion reports the result out of range.
  long long leading_exponent = 0;
  bool seen_nonzero = false;
  size_t digits = 0;
  long long integer_digits = 0;
  for (; pos < text.size() && isDigit(text[pos]); ++pos, ++digits) {
    if (text[pos] != '0' && !seen_nonzero) seen_nonzero = true;
    if (seen_nonzero) ++integer_digits;
  }
  if (seen_nonzero) leading_exponent = integer_digits - 1;
  if (pos < text.size() && text[pos] == '.') {
    long long fraction_position = 0;
    for (++pos; pos < text.size() && isDigit(text[pos]); ++pos, ++digits) {
      ++fraction_position;
      if (text[pos] != '0' && !seen_nonzero) {
        seen_nonzero = true;
        leading_exponent = -fraction_position;
      }
    }
  }
  if (digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool exponent_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exponent_negative = text[pos++] == '-';
    const size_t exponent_start = pos;
    long long exponent = 0;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
      if (exponent < 1000000000) exponent = exponent * 10 + (text[pos] - '0');
    }
    if (pos == exponent_start) return false;
    leading_exponent += exponent_negative ? -exponent : exponent;
  }
  if (pos != text.size()) return false;

  // from_chars takes no '+'; a '-' stays in front of the digits.
  const char* first = text.data() + (negative ? number_start - 1 : number_start);
  const char* last = text.data() + text.size();
  double number = 0;
  const auto result = std::from_chars(first, last, number, std::chars_format::general);
  if (result.ptr != last) return false;
  if (result.ec == std::errc::result_out_of_range) {
    if (!seen_nonzero || leading_exponent >= 0) return false;  // too large for a double
    number = negative ? -0.0 : 0.0;                            // below the smallest subnormal
  } else if (result.ec != std::errc()) {
    return false;
  }
  *value = number;
  return true;
}

}  // namespace xmlrpc_wire

}  // namespace fieldbus
