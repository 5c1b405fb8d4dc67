/*
 * Appends write records under a mutex and returns copies, so a reader keeps a stable snapshot
 * while processors go on writing.
 */
#include "sim/cpu/msr_write_log.h"

namespace sim {

void MsrWriteLog::Record(MsrWriteRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Numbered under the lock, so the sequence equals the record's position.
  record.sequence = records_.size();
  records_.push_back(record);
}

std::vector<MsrWriteRecord> MsrWriteLog::All() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<MsrWriteRecord> MsrWriteLog::Of(uint32_t cpu) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<MsrWriteRecord> mine;
  for (const MsrWriteRecord& r : records_)
    if (r.cpu == cpu) mine.push_back(r);
  return mine;
}

}  // namespace sim
