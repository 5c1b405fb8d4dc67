#include "core/status_log.h"

#include "core/report_line.h"

namespace {
UINT32 gSequence = 0;
constexpr UINT32 kMaxDataBytes = 0x400;  // larger extended data is shown as invalid
}  // namespace

void LogStatusCode(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId,
                   const EFI_STATUS_CODE_DATA* data) {
  ReportLine line("status");
  line.Hex("seq", gSequence++, 4).Hex("type", type).Hex("value", value).Hex("instance", instance).Guid("caller", callerId);
  if (data == nullptr) {
    line.Text("data", "none");
  } else if (data->HeaderSize < sizeof(EFI_STATUS_CODE_DATA) || UINT32{data->HeaderSize} + data->Size > kMaxDataBytes) {
    line.Text("data", "invalid").Hex("header-size", data->HeaderSize, 4).Hex("size", data->Size, 4);
  } else {
    // Header and payload as they lie in memory.
    line.Bytes("data", data, UINT32{data->HeaderSize} + data->Size);
  }
}
