// Record access that does not trust the numbers found in files: a record
// number is read only when it names an existing record, and a record size
// other than the caller's buffer is staged, never copied past the buffer.
#ifndef VANTOR_HOST_RECORD_IO_H_
#define VANTOR_HOST_RECORD_IO_H_

#include <cstddef>
#include <cstdint>

#include "sharedio/shared_file.h"

namespace vantor::host {

// Records in an open file; 0 for a closed file or a header that cannot
// address records (record size 0, negative data start).
int32_t CountRecords(sharedio::SharedFile& f);
inline bool IsRecord(int32_t n, int32_t count) { return n >= 1 && n <= count; }

// Read record n into size bytes (zero-filled past a shorter record); false,
// and nothing read, when n is not a record of the file.
bool ReadRecordInto(sharedio::SharedFile& f, int32_t n, uint8_t* out,
                    size_t size);
// The same, against the count a walk of the file took when it began: a
// walk reads no record past it, and need not ask the file's size again
// for every record it reads.
bool ReadRecordInto(sharedio::SharedFile& f, int32_t n, int32_t count, uint8_t* out,
                    size_t size);
// Write size bytes over record n; a longer record keeps its other bytes.
bool WriteRecordFrom(sharedio::SharedFile& f, int32_t n, const uint8_t* in,
                     size_t size);

// A file whose header cannot describe its format: the READ error line with
// the short-read code (which the exit report explains as a corrupt data
// file) and the program's stop.
void ReportDamagedFile(sharedio::SharedFile& f);

// True when the file's header gives this record size and a data start of
// at least min_data_start, and the file holds its first min_data_start
// bytes; otherwise the damaged-file stop.
bool CheckRecordLayout(sharedio::SharedFile& f, uint16_t record_size,
                       int32_t min_data_start);

}  // namespace vantor::host

#endif  // VANTOR_HOST_RECORD_IO_H_
