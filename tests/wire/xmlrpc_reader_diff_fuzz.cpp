// Differential fuzz target for the XML-RPC reader: every body the plain
// reader takes, as a call and as a response, must read exactly as expat reads
// it (the same values, or the same fault); and what readCall gives must be
// what expat gives, whichever reader took the body. The input is also read as
// the value of a call's parameter.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "reader_outcome.h"

namespace fieldbus {

namespace {

void check(const char* as, std::string_view body, const std::optional<std::string>& plain,
           const std::optional<std::string>& expat, const std::optional<std::string>& any) {
  if ((plain && plain != expat) || any != expat) {
    std::fprintf(stderr, "read as a %s, the readers differ on:\n%.*s\nplain: %s\nexpat: %s\nany:   %s\n", as,
                 static_cast<int>(body.size()), body.data(), plain.value_or("(left to expat)").c_str(),
                 expat.value_or("(none)").c_str(), any.value_or("(none)").c_str());
    std::abort();
  }
}

}  // namespace

int fuzzOneInput(const uint8_t* data, size_t size) {
  using xmlrpc_wire::ReadPath;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check("call", body, reader_outcome::ofCall(body, ReadPath::kPlain),
        reader_outcome::ofCall(body, ReadPath::kExpat), reader_outcome::ofCall(body, ReadPath::kAny));
  check("response", body, reader_outcome::ofResponse(body, ReadPath::kPlain),
        reader_outcome::ofResponse(body, ReadPath::kExpat), reader_outcome::ofResponse(body, ReadPath::kAny));
  // The input as a parameter's value inside a correct call: most mutations
  // of a whole body break it where the plain reader gives up at once; here
  // they reach its text, references and elements with the document intact.
  const std::string call =
      "<?xml version=\"1.0\"?><methodCall><methodName>m</methodName><params><param><value>" +
      std::string(body) + "</value></param></params></methodCall>";
  check("parameter", call, reader_outcome::ofCall(call, ReadPath::kPlain),
        reader_outcome::ofCall(call, ReadPath::kExpat), reader_outcome::ofCall(call, ReadPath::kAny));
  return 0;
}

}  // namespace fieldbus

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fieldbus::fuzzOneInput(data, size);
}
