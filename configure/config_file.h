// Writing VANTOR.CFG so that it is never left half-written: the record goes
// to a temporary file in the same directory, which replaces VANTOR.CFG only
// once it is complete and on the disk.
#ifndef VANTOR_CONFIGURE_CONFIG_FILE_H_
#define VANTOR_CONFIGURE_CONFIG_FILE_H_

#include "exporter/exporter_config.h"
#include <string>

#include "platform/status.h"

namespace vantor::configure {

// The temporary file, in the directory of the configuration file. Not
// VANTOR.TMP: that name belongs to the exporter's attachments.
inline constexpr const char* kTempConfigFile = "VANTORCF.$$$";

// Creates or replaces the configuration file (path; VANTOR.CFG in the
// current directory when it is empty) with exactly one record. On failure
// the DOS error code (101 for a full disk) is answered, the old file is as
// it was and no temporary file is left. A read-only file is refused with
// kAccessDenied, as DOS refuses to create over one.
Status WriteExporterConfig(const exporter::ExporterConfig& config, const std::string& path = "");

// The step that every way of configuring ends with: the record written by
// WriteExporterConfig, then "Configuration Saved!". A failed write stops
// the program with run-time error of that code.
void SaveConfiguration(const exporter::ExporterConfig& config, const std::string& path = "");

// The words that end a stop before the write: "<file> was not written, and
// an old one is as it was".
std::string NotWrittenNote(const std::string& path = "");

}  // namespace vantor::configure

#endif  // VANTOR_CONFIGURE_CONFIG_FILE_H_
