// What stands in the way when a machine with bridges lists none, and the reason a failed request
// gives: both from what the OS and the device said, never guessed.
#include <gtest/gtest.h>

#include <cerrno>

#include "device/Discovery.h"
#include "platform/OsError.h"
#include "support/RecordingPassThrough.h"

namespace qvfw::device {
namespace {

// The OS's own error values: errno values, or the window platform's system error codes
// (ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_IO_DEVICE), and what the reasons say of them.
// The window platform has no table of additional sense codes: it gives their numbers.
#if defined(_WIN32)
constexpr int kDenied = 5, kGone = 2, kIoFailure = 1117;
// On Windows the expected refusal text is built from the platform's own message for the code, so
// the check holds whatever language the system speaks.
const std::string kDeniedSays = "found no device at /dev/sg4: " + platform::OsErrorText(kDenied);
// The system's message is followed by the code in decimal, as the Windows description shows it.
const std::string kIoFailureSays = "was not completed by the system: " + platform::OsErrorText(kIoFailure) + " (error 1117)";
// With no table to look them up in, the meaning in parentheses after the sense key's name is just
// the codes repeated.
const std::string kInternalTargetFailure = "ASC 44h, ASCQ 00h", kInvalidCommand = "ASC 20h, ASCQ 00h";
#else
// Elsewhere the values are errno values, and the texts below are the C library's strerror wording
// for EACCES and EIO.
constexpr int kDenied = EACCES, kGone = ENOENT, kIoFailure = EIO;
const std::string kDeniedSays = "found no device at /dev/sg4: Permission denied";
// The number in parentheses is the errno value itself, which for EIO is 5.
const std::string kIoFailureSays = "was not completed by the system: Input/output error (error 5)";
const std::string kInternalTargetFailure = "Internal target failure", kInvalidCommand = "Invalid command operation code";
#endif

using testing::RecordingPassThrough;
using testing::Reply;

// Three disks, two on USB and one on UASP, with no volumes and no device numbers; two further
// disks are reported as having no pass-through node at all.
class FakeDisks final : public platform::DiskEnumerator {
 public:
  std::vector<platform::DiskInterface> EnumerateDisks() override {
    return {{"/dev/sg1", platform::Bus::Usb}, {"/dev/sg2", platform::Bus::Usb}, {"/dev/sg3", platform::Bus::Uasp}};
  }
  std::vector<platform::Volume> EnumerateVolumes() override { return {}; }
  std::optional<platform::StorageDeviceNumber> GetStorageDeviceNumber(std::string_view) override { return {}; }
  // This count is what the access report's withoutNode takes, so it is expected to read 2.
  size_t DisksWithoutPassThrough() const override { return 2; }
};

// A reply whose only failure is the OS error, the shape of a request the system refused before any
// command reached the device.
Reply Refused(int err) {
  Reply r;
  r.result.osError = static_cast<uint32_t>(err);
  return r;
}

// Of the three disks, sg1 is refused, sg2 has vanished and sg3 answers; only the refusal counts as
// a permission matter, and sg3 is the only disk admitted.
TEST(Discovery, AccessReportCountsRefusedAndNodelessDisks) {
  RecordingPassThrough backend;
  backend.SetResponder([](const testing::RecordedRequest& r) {
    if (r.path == "/dev/sg1") return Refused(kDenied);
    if (r.path == "/dev/sg2") return Refused(kGone);  // gone meanwhile: not a permission matter
    // Every other request, which here is sg3's INQUIRY, gets 40 bytes that are all zero except
    // four characters at offsets 36 to 39.
    std::vector<uint8_t> inquiry(40, 0);
    inquiry[36] = 'q', inquiry[37] = '8', inquiry[38] = '1', inquiry[39] = '2';
    return testing::Good(inquiry);
  });
  platform::NullDiagnostics diag;
  const Transport transport(backend, diag);
  FakeDisks disks;
  AccessReport access;
  const auto admitted = EnumerateBridgeDevices(disks, transport, true, &access);
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].disk.path, "/dev/sg3");
  EXPECT_TRUE(admitted[0].answers.inquiryOk);
  // probeOk stays empty because the INQUIRY alone admitted the disk, so no vendor probe was sent.
  EXPECT_FALSE(admitted[0].answers.probeOk.has_value()) << "admitted by INQUIRY: no probe sent";
  EXPECT_EQ(access.permissionDenied, 1u);
  EXPECT_EQ(access.withoutNode, 2u);
  // Counting the requests sent to sg1 shows whether a disk that refused the INQUIRY was then
  // probed as well.
  size_t toRefused = 0;
  for (const auto& r : backend.requests) toRefused += r.path == "/dev/sg1" ? 1 : 0;
  EXPECT_EQ(toRefused, 1u) << "a disk that refused the INQUIRY is not probed as well";
}

// A refused disk before a bridge that answers its INQUIRY as a plain disk and is admitted by the
// vendor probe: the refusal is the first disk's alone, and the bridge is probed and listed.
class TwoDisks final : public platform::DiskEnumerator {
 public:
  // A refused USB disk, a USB bridge and a disk on another bus, in that order; the seen list must
  // follow this order.
  std::vector<platform::DiskInterface> EnumerateDisks() override {
    return {{"/dev/sg1", platform::Bus::Usb}, {"/dev/sg2", platform::Bus::Usb}, {"/dev/sg0", platform::Bus::Other}};
  }
  std::vector<platform::Volume> EnumerateVolumes() override { return {}; }
  std::optional<platform::StorageDeviceNumber> GetStorageDeviceNumber(std::string_view) override { return {}; }
};

TEST(Discovery, ARefusalBelongsToItsOwnDiskAndEveryDiskIsSeen) {
  RecordingPassThrough backend;
  backend.SetResponder([](const testing::RecordedRequest& r) {
    if (r.path == "/dev/sg1") return Refused(kDenied);
    // 0x12 is the SCSI INQUIRY opcode. Every other request is taken to be the vendor probe.
    if (r.cdb[0] == 0x12) {
      // A space-filled INQUIRY answer. The 8-byte vendor field "Qavion  " starts at offset 8 and
      // the product text at 16, and the seen name joins them as "Qavion Vendor Probe" with a
      // single space.
      std::vector<uint8_t> inquiry(40, ' ');
      const std::string name = "Qavion  Vendor Probe";
      std::copy(name.begin(), name.end(), inquiry.begin() + 8);
      return testing::Good(inquiry);
    }
    return testing::Good({0x00, 0x01});  // the vendor probe
  });
  platform::NullDiagnostics diag;
  const Transport transport(backend, diag);
  TwoDisks disks;
  AccessReport access;
  const auto admitted = EnumerateBridgeDevices(disks, transport, true, &access);
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].disk.path, "/dev/sg2");
  // Here the disk answered its INQUIRY as a plain disk, so admission came from the probe, unlike
  // the first test.
  EXPECT_EQ(admitted[0].answers.probeOk, true);
  EXPECT_EQ(access.permissionDenied, 1u);
  // The seen list holds every enumerated disk, including the refused one and the one on another
  // bus, each with its own state.
  ASSERT_EQ(access.seen.size(), 3u);
  EXPECT_EQ(access.seen[0].state, SeenDisk::State::NoAccess);
  // The refused disk's detail carries the OS's own text for its error rather than a general
  // message.
  EXPECT_NE(access.seen[0].detail.find(platform::OsErrorText(kDenied)), std::string::npos) << access.seen[0].detail;
  EXPECT_EQ(access.seen[1].state, SeenDisk::State::Admitted);
  EXPECT_EQ(access.seen[1].name, "Qavion Vendor Probe");
  EXPECT_EQ(access.seen[2].state, SeenDisk::State::OtherBus);
}

// Each case hands one reply to a fresh transport and checks that the failure's description
// contains the expected fragment.
TEST(CommandFailure, DescribesWhatTheDeviceOrTheSystemSaid) {
  struct Case {
    const char* what;
    Reply reply;
    bool withSense;
    std::string says;
  };
  std::vector<uint8_t> sense(18, 0);
  // Fixed-format sense (response code 70h): the key is in byte 2, the additional length in byte 7,
  // and ASC and ASCQ in bytes 12 and 13, which gives key 4h, ASC 44h and ASCQ 00h.
  sense[0] = 0x70, sense[2] = 0x04, sense[7] = 0x0A, sense[12] = 0x44, sense[13] = 0x00;
  // Descriptor-format sense (72h) keeps the key, ASC and ASCQ in bytes 1, 2 and 3, which gives 5h,
  // 20h and 00h.
  const std::vector<uint8_t> descriptorSense = {0x72, 0x05, 0x20, 0x00, 0, 0, 0, 0};
  // What the system backend makes of a completed request the transport failed: the status in
  // the error, and beside it.
  Reply hostError = testing::Good();
  // The host status is both folded into the error and set on its own. The expected "error 65543"
  // is 0x10007.
  hostError.result.osError = platform::kOsErrorHostStatus | 0x07;
  hostError.result.hostStatus = 0x07;
  Reply hostErrorFolded = testing::Good();
  // Only the error carries the status (03h, DID_TIME_OUT); hostStatus is left unset, so the
  // description must read the status from the error itself.
  hostErrorFolded.result.osError = platform::kOsErrorHostStatus | 0x03;
  Reply driverError = testing::Good();
  // The expected "error 131078" is 0x20006.
  driverError.result.osError = platform::kOsErrorDriverStatus | 0x06;
  driverError.result.driverStatus = 0x06;
  Reply ioctlFailed = testing::Good();
  // Here the system call itself failed, so the OS error is an ordinary errno or system code and is
  // described as its text and number.
  ioctlFailed.result.ioctlOk = false;
  ioctlFailed.result.osError = kIoFailure;
  const Case cases[] = {
      {"refused open", Refused(kDenied), false, "READ BUFFER (3C 01 01 00 00 00 00 10 00 00) " + kDeniedSays},
      {"check condition with sense", testing::CheckCondition(sense), true,
       "was refused: status 02h, sense key 4h, ASC 44h, ASCQ 00h (Hardware Error: " + kInternalTargetFailure + ")"},
      {"descriptor-format sense", testing::CheckCondition(descriptorSense), true,
       "was refused: status 02h, sense key 5h, ASC 20h, ASCQ 00h (Illegal Request: " + kInvalidCommand + ")"},
      {"check condition, no sense asked", testing::CheckCondition(sense), false, "was refused: status 02h"},
      {"host status", hostError, false, "was not completed by the system: host status DID_ERROR (error 65543)"},
      {"host status only in the error", hostErrorFolded, false, "not completed by the system: host status DID_TIME_OUT"},
      {"driver status", driverError, false, "was not completed by the system: driver status 06h (error 131078)"},
      {"system call failed", ioctlFailed, false, kIoFailureSays},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPassThrough backend;
    // Every request gets this case's reply; c is captured by reference, which is sound because the
    // backend lives only within this iteration.
    backend.SetResponder([&](const testing::RecordedRequest&) { return c.reply; });
    platform::NullDiagnostics diag;
    const Transport transport(backend, diag);
    // The CDB is READ BUFFER (opcode 3Ch). Its bytes in hex open the description in the
    // refused-open case.
    const uint8_t cdb[10] = {0x3C, 0x01, 0x01, 0, 0, 0, 0, 0x10, 0, 0};
    uint8_t data[4096];
    uint8_t s[18] = {};
    const bool ok = c.withSense ? transport.PassThroughInSense("/dev/sg4", cdb, data, sizeof data, nullptr, s, sizeof s)
                                : transport.PassThroughIn("/dev/sg4", cdb, data, sizeof data, nullptr);
    EXPECT_FALSE(ok);
    // LastFailure and ClearFailure are called on a const Transport, so the failure record sits in
    // state that const methods may change. The record persists until it is cleared.
    ASSERT_TRUE(transport.LastFailure().has_value());
    EXPECT_NE(transport.LastFailure()->Describe().find(c.says), std::string::npos) << transport.LastFailure()->Describe();
    transport.ClearFailure();
    EXPECT_FALSE(transport.LastFailure().has_value());
  }
}

}  // namespace
}  // namespace qvfw::device
