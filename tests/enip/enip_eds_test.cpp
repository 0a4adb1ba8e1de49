// The electronic data sheet in the package (packaging/fieldbus_daemon.eds):
// its syntax, the identity and assembly sizes against the code, and every
// connection it offers opened on an adapter as a configuration tool would
// ask for it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "enip/Adapter.h"
#include "enip/Assemblies.h"
#include "enip/EnipCodec.h"
#include "enip_messages.h"
#include "image/ExternIORunTime.h"
#include "stats/EnipStats.h"

namespace fieldbus {

namespace {

using Entries = std::map<std::string, std::vector<std::string>>;  // key -> fields
using Sections = std::map<std::string, Entries>;

// Reads the file's sections and entries ("Key = field, field, ...;"), with
// '$' comments and quoted strings; fails the test on a syntax error.
Sections parseEds(const std::string& text) {
  Sections sections;
  // Points into sections, which stays valid as more sections are inserted because std::map never
  // moves its elements. Until the first "[...]" header it is null, so an entry before any section
  // fails the test.
  Entries* current = nullptr;
  std::string statement;
  // While set, '$', '[' and ';' are copied into the statement as text instead of acting as a
  // comment, a section header or an entry end.
  bool quoted = false;
  int line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    if (quoted) {
      statement += c;
      if (c == '"') quoted = false;
      // A string must close on the line it opens; the newline is still copied, so parsing goes on
      // after the failure.
      EXPECT_NE(c, '\n') << "a string runs past line " << line;
      continue;
    }
    if (c == '$') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '"') quoted = true;
    // A '[' opens a section only when the pending statement is blank; anywhere else it is kept as
    // part of the entry's text.
    if (c == '[' && statement.find_first_not_of(" \t\r\n") == std::string::npos) {
      const std::size_t close = text.find(']', i);
      EXPECT_NE(close, std::string::npos) << "line " << line;
      // Stops here so the substr below is never given npos.
      if (close == std::string::npos) return sections;
      current = &sections[text.substr(i + 1, close - i - 1)];
      statement.clear();
      i = close;
      continue;
    }
    if (c == ';') {
      const std::size_t eq = statement.find('=');
      EXPECT_NE(eq, std::string::npos) << "an entry without '=' before line " << line << ": " << statement;
      EXPECT_NE(current, nullptr) << "an entry outside a section, line " << line;
      // Stops at a malformed entry rather than splitting at npos or writing through a null
      // section.
      if (eq == std::string::npos || current == nullptr) return sections;
      auto trim = [](std::string s) {
        const auto b = s.find_first_not_of(" \t\r\n");
        const auto e = s.find_last_not_of(" \t\r\n");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
      };
      std::vector<std::string> fields;
      std::string field;
      bool in_string = false;
      // Splits the value at commas outside quotes, and the quotes stay in the fields: " 0, \"a,b\"
      // , 3" gives 0, "a,b" with its quotes, and 3.
      for (const char f : statement.substr(eq + 1)) {
        if (f == '"') in_string = !in_string;
        if (f == ',' && !in_string) {
          fields.push_back(trim(field));
          field.clear();
        } else {
          field += f;
        }
      }
      fields.push_back(trim(field));
      const std::string key = trim(statement.substr(0, eq));
      EXPECT_EQ(current->count(key), 0u) << key << " twice";
      (*current)[key] = fields;
      statement.clear();
      continue;
    }
    statement += c;
  }
  EXPECT_FALSE(quoted) << "an unclosed string";
  EXPECT_EQ(statement.find_first_not_of(" \t\r\n"), std::string::npos)
      << "text after the last ';': " << statement;
  return sections;
}

std::vector<uint8_t> hexBytes(const std::string& quoted) {
  // Drops the first and last characters (the quotes), then reads each whitespace-separated word as
  // hex: "\"20 04\"" gives {0x20, 0x04}.
  std::istringstream in(quoted.substr(1, quoted.size() - 2));
  std::vector<uint8_t> out;
  std::string word;
  while (in >> word) out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  return out;
}

// Base 0 lets a field be decimal, 0x-prefixed hex or 0-prefixed octal: "0x1A" gives 26 and "010"
// gives 8.
long number(const std::string& field) { return std::stol(field, nullptr, 0); }

TEST(EdsTest, MatchesTheAdapter) {
  std::ifstream file(FIELDBUS_SOURCE_DIR "/packaging/fieldbus_daemon.eds");
  ASSERT_TRUE(file) << "packaging/fieldbus_daemon.eds";
  std::stringstream text;
  text << file.rdbuf();
  const Sections eds = parseEds(text.str());
  for (const char* section :
       {"File", "Device", "Device Classification", "Params", "Assembly", "Connection Manager"}) {
    EXPECT_EQ(eds.count(section), 1u) << section;
  }
  // A newline inside any field means a quoted string ran across lines.
  for (const auto& s : eds) {
    for (const auto& e : s.second) {
      for (const auto& f : e.second) EXPECT_EQ(f.find('\n'), std::string::npos) << e.first;
    }
  }

  const enip::Identity identity = enip::defaultIdentity(0);
  const Entries& device = eds.at("Device");
  EXPECT_EQ(number(device.at("VendCode").at(0)), identity.vendor_id);
  EXPECT_EQ(number(device.at("ProdType").at(0)), identity.device_type);
  EXPECT_EQ(number(device.at("ProdCode").at(0)), identity.product_code);
  EXPECT_EQ(number(device.at("MajRev").at(0)), identity.major_revision);
  EXPECT_EQ(number(device.at("MinRev").at(0)), identity.minor_revision);
  // Fields keep their quotes, so the product name is compared with quotes added.
  EXPECT_EQ(device.at("ProdName").at(0), "\"" + identity.product_name + "\"");

  const std::vector<std::string>& rpi = eds.at("Params").at("Param1");
  // Param1 must have exactly 21 fields; its 10th and 11th are the minimum and maximum RPI, checked
  // against the adapter's limits in microseconds.
  ASSERT_EQ(rpi.size(), 21u);
  EXPECT_EQ(number(rpi[9]), enip::Adapter::kMinRpiMicros);
  EXPECT_EQ(number(rpi[10]), enip::Adapter::kMaxRpiMicros);

  // Every assembly: its size and its path as the code has them.
  std::map<std::string, int> sizes;
  for (const auto& [key, fields] : eds.at("Assembly")) {
    // rfind at position 0 is a prefix test: "Assem100" passes and gives instance 100.
    ASSERT_EQ(key.rfind("Assem", 0), 0u) << key;
    const int instance = std::stoi(key.substr(5));
    ASSERT_GE(fields.size(), 4u) << key;
    EXPECT_EQ(number(fields[2]), enip::assemblySize(static_cast<uint16_t>(instance))) << key;
    // The path is the CIP logical segments for class 0x04, this instance and attribute 3.
    EXPECT_EQ(hexBytes(fields[1]),
              (std::vector<uint8_t>{0x20, 0x04, 0x24, static_cast<uint8_t>(instance), 0x30, 0x03}))
        << key;
    // Sizes are kept by entry name so each connection below can look up the assembly its format
    // field names.
    sizes[key] = static_cast<int>(number(fields[2]));
  }
  EXPECT_EQ(sizes.size(), 6u);

  // Every connection opens on an adapter, with the sizes the data sheet gives.
  ExternIORunTime image;
  ASSERT_TRUE(image.setRobotConfig(RegisterRanges{0, 127, 0, 47, 0, 47}));
  EnipStats stats;
  enip::Adapter adapter(image, stats, identity);
  enip::Adapter::Session session;
  session.peer = 0x7F000002;
  std::vector<uint8_t> out;
  enip::EncapHeader header;
  // Registers the session first: the 24-byte encapsulation header is parsed and the 4-byte body
  // follows it, and the handle this sets in session is used by every request below.
  const auto reg = enip_test::registerSession();
  enip::parseHeader(reg.data(), reg.size(), &header);
  adapter.handleTcp(header, reg.data() + 24, 4, session, enip::Adapter::Clock::now(), out);
  // Gives each forward open its own connection serial number, starting at 1.
  uint16_t serial = 1;
  for (const auto& [key, fields] : eds.at("Connection Manager")) {
    // Transport, parameters, O->T RPI, size, format, T->O the same, two
    // configurations (size, format), name, help, path.
    ASSERT_EQ(fields.size(), 15u) << key;
    const uint32_t transport = static_cast<uint32_t>(number(fields[0]));
    const std::vector<uint8_t> path = hexBytes(fields[14]);
    enip::Path parsed;
    ASSERT_TRUE(enip::parsePath(path.data(), path.size(), &parsed)) << key;
    ASSERT_EQ(parsed.point_count, 3u) << key;
    // The second and third path points are the consumed (O->T) and produced (T->O) instances.
    const uint16_t consumed = parsed.points[1];
    const uint16_t produced = parsed.points[2];
    EXPECT_EQ(fields[7], "Assem" + std::to_string(produced)) << key;
    // The transport bit 0x04000000 must be set exactly when the consumed instance is an output
    // assembly; without it, the O->T size is "0" and the consumed instance is 198 or 199,
    // depending on bit 0x02000000.
    const bool owner = (transport & 0x04000000u) != 0;
    EXPECT_EQ(owner, enip::isOutputAssembly(consumed)) << key;
    if (owner) {
      EXPECT_EQ(fields[4], "Assem" + std::to_string(consumed)) << key;
    } else {
      EXPECT_EQ(fields[3], "0") << key;
      EXPECT_EQ(consumed, (transport & 0x02000000u) ? 198 : 199) << key;
    }
    enip_test::OpenParams open;
    open.serial = serial++;
    open.consumed = consumed;
    open.produced = produced;
    // O->T is 6 bytes plus the owned output assembly and T->O is 2 bytes plus the produced one: a
    // 32-byte output assembly gives 38, and a non-owner sends just 6.
    open.ot_size = static_cast<uint16_t>(6 + (owner ? sizes.at(fields[4]) : 0));
    open.to_size = static_cast<uint16_t>(2 + sizes.at(fields[7]));
    const auto request = enip_test::sendRR(session.handle, enip_test::forwardOpen(open));
    enip::parseHeader(request.data(), request.size(), &header);
    // Cleared so the reply offsets below index this reply alone.
    out.clear();
    adapter.handleTcp(header, request.data() + 24, header.length, session, enip::Adapter::Clock::now(), out);
    ASSERT_GT(out.size(), enip_test::kReplyAt + 2) << key;
    // The byte two past kReplyAt is the general status, which must be 0; on failure the 16-bit
    // word at kReplyAt + 4 is printed as the extended status.
    EXPECT_EQ(out[enip_test::kReplyAt + 2], 0)
        << key << " extended " << enip_test::rd16(out, enip_test::kReplyAt + 4);
  }
}

}  // namespace

}  // namespace fieldbus
