// The one written form of a bridge's firmware version outside the window, and its fields.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "firmware/VersionDisplay.h"

namespace qvfw::firmware {
namespace {

TEST(PlainVersion, OneTextPerVersionAndFieldsThatCompare) {
  using Fields = std::optional<std::vector<uint32_t>>;
  struct Case {
    const char* shown;  // as the window shows it
    const char* plain;
    Fields fields;
  };
  const Case cases[] = {
      {"01.02.00.03", "1.2.0.3", std::vector<uint32_t>{1, 2, 0, 3}},  // the numbers form of the buffer family
      {"1.2.0.3", "1.2.0.3", std::vector<uint32_t>{1, 2, 0, 3}},      // its characters form
      {"7.07.00.16.00", "7.7.0.16.0", std::vector<uint32_t>{7, 7, 0, 16, 0}},
      {"0.160.144", "0.160.144", std::vector<uint32_t>{0, 160, 144}},
      {"00.00.00.00", "0.0.0.0", std::vector<uint32_t>{0, 0, 0, 0}},
      // Characters that are no number stay as they are, and the version has no fields to compare.
      {"1.A.0.3", "1.A.0.3", std::nullopt},
      {"1.2.", "1.2.", std::nullopt},       // a zero byte ended the characters
      {"Internal code", "Internal code", std::nullopt},
      {"", "", std::nullopt},
      {"1234567890.1", "1234567890.1", std::nullopt},  // too long to be a field
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlainVersion(c.shown), c.plain) << c.shown;
    EXPECT_EQ(VersionFields(c.shown), c.fields) << c.shown;
  }
  // The fields order versions as numbers, where the texts would not.
  EXPECT_LT(*VersionFields("1.2.0.9"), *VersionFields("1.2.0.10"));
  EXPECT_GT(std::string("1.2.0.9"), std::string("1.2.0.10"));
}

}  // namespace
}  // namespace qvfw::firmware
