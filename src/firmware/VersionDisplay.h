#pragma once
// How each chip family's firmware version is read and written out, and whether a device's
// version may be shown at all or is "Internal code".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/Transport.h"
#include "chips/ChipFamilies.h"

namespace qvfw::firmware {

using chips::ChipType;

struct VersionRead {
  enum class Kind { Failed, NotQavion, Ok } kind = Kind::Failed;
  std::string text;
  std::array<uint8_t, 16> info{};  // the chip information block as it answered
};

// Reads the 16-byte chip information (and what the family needs besides) and formats the
// version text of `type`.
VersionRead ReadVersionText(const device::Device& dev, ChipType type);

// Formats the version from a chip information answer. `transferred` is the byte count the
// device returned; `altAnswered` and `probeHolds` are the family-specific extra facts.
std::string FormatVersionText(ChipType type, const uint8_t (&info)[16], uint32_t transferred, bool altAnswered,
                              bool probeHolds);

// Reads the byte at bridge memory 0x506A, writes 0 and reads it back: the probe holds when it
// reads back as 1. The first byte read is restored, with bit 0 flipped when the probe held.
bool BridgeMemoryProbe(const device::Device& dev);

// The one way the program writes a bridge's firmware version outside the window's fields (the
// command line, its JSON, the journal): the version's fields in decimal without leading zeros,
// joined by dots. The window's "01.02.00.03" and "1.2.0.3" are both "1.2.0.3", so two versions
// are the same exactly when their texts are. A field that is not a decimal number stays as it is.
std::string PlainVersion(std::string_view shown);
// The version's fields as numbers, which compare field by field as versions do ([1, 10] comes
// after [1, 9]); nothing when a field is not a decimal number (or the text is empty).
std::optional<std::vector<uint32_t>> VersionFields(std::string_view shown);

// True when the version text is shown, false when "Internal code" is shown instead.
bool InternalCodeRule(const device::Device& dev, ChipType type, std::string_view version, chips::FlashVendor vendor);

}  // namespace qvfw::firmware
