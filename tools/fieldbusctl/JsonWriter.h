#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fieldbus {

namespace fieldbusctl {

// Writes one JSON document on one line. Strings are escaped as JSON requires
// (quote, backslash, control characters) and kept valid UTF-8: each malformed
// UTF-8 sequence (the longest start of one, or a lone byte) becomes U+FFFD.
// Doubles are written as the shortest text that reads back as the same
// double; NaN and the infinities, which JSON cannot express, as null. The
// caller nests the calls correctly; commas and colons are placed by the
// writer.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(bool flag);
  JsonWriter& value(int64_t number);
  JsonWriter& value(int number) { return value(static_cast<int64_t>(number)); }
  JsonWriter& value(double number);
  JsonWriter& null();

  const std::string& text() const { return out_; }

  // `text` as a JSON string literal, quotes included.
  static std::string quote(std::string_view text);

 private:
  void separate();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace fieldbusctl

}  // namespace fieldbus
