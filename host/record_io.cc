/*
 * Guards record access by number and size. Reads and writes first test the number against the
 * file's record count, then go straight to the caller's buffer when its size equals the record
 * size, or through a staging buffer when it differs. A separate layout check reports a file whose
 * header or length does not fit its format.
 */
#include "host/record_io.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/env.h"
#include "platform/status.h"
#include "sharedio/io_report.h"
#include "sharedio/record_cache.h"

namespace vantor::host {

int32_t CountRecords(sharedio::SharedFile& f) {
  if (!f.IsOpen || f.RecordSize == 0 || f.DataStart < 0) return 0;
  // A negative count becomes 0, so IsRecord then refuses every number.
  return std::max<int32_t>(0, sharedio::RecordCount(f));
}

bool ReadRecordInto(sharedio::SharedFile& f, int32_t n, uint8_t* out,
                    size_t size) {
  return ReadRecordInto(f, n, CountRecords(f), out, size);
}

bool ReadRecordInto(sharedio::SharedFile& f, int32_t n, int32_t count, uint8_t* out,
                    size_t size) {
  if (!IsRecord(n, count)) return false;
  if (f.RecordSize == size) {
    sharedio::ReadRecord(f, n, out);
    return true;
  }
  // ReadRecord fills a whole record, which could overrun a smaller out. With 100-byte records and
  // size 128, 100 bytes are copied and 28 zeroed.
  std::vector<uint8_t> staged(f.RecordSize);
  sharedio::ReadRecord(f, n, staged.data());
  const size_t kept = std::min<size_t>(size, staged.size());
  std::memcpy(out, staged.data(), kept);
  std::memset(out + kept, 0, size - kept);
  return true;
}

bool WriteRecordFrom(sharedio::SharedFile& f, int32_t n, const uint8_t* in,
                     size_t size) {
  if (!IsRecord(n, CountRecords(f))) return false;
  if (f.RecordSize == size) {
    sharedio::WriteRecord(f, n, in);
    return true;
  }
  std::vector<uint8_t> staged(f.RecordSize);
  // Only a longer record has bytes that in does not cover; they are read first so the write puts
  // them back unchanged.
  if (staged.size() > size) sharedio::ReadRecord(f, n, staged.data());
  std::memcpy(staged.data(), in, std::min<size_t>(size, staged.size()));
  sharedio::WriteRecord(f, n, staged.data());
  return true;
}

void ReportDamagedFile(sharedio::SharedFile& f) {
  // Set by hand, since no read has failed at this point.
  sharedio::LastIoResult = kReadPastEnd;
  sharedio::ReportFileError(f.File, sharedio::kRead, kReadPastEnd);
}

bool CheckRecordLayout(sharedio::SharedFile& f, uint16_t record_size,
                       int32_t min_data_start) {
  int64_t size = 0;
  // A size that cannot be had becomes -1, which fails the test below for any minimum of 0 or more.
  if (platform::CurrentEnv()->FileSize(f.File.handle, &size) != kOk) size = -1;
  // A file that ends inside the tables and headers kept before its records
  // has lost them. One that ends after them but before its data start is a
  // base with no record yet, as another writer may leave it.
  if (f.RecordSize == record_size && f.DataStart >= min_data_start && size >= min_data_start) {
    return true;
  }
  ReportDamagedFile(f);
  return false;
}

}  // namespace vantor::host
