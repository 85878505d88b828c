// The exporter's run: start-up, the configuration, the banner, the scan of
// the "MAIL" subboard and the summary line.
#ifndef VANTOR_EXPORTER_EXPORTER_RUN_H_
#define VANTOR_EXPORTER_EXPORTER_RUN_H_

#include <cstdint>
#include <functional>
#include <string>

#include "exporter/exporter_config.h"
#include "host/bbs_records.h"
#include "util/fido_address.h"

namespace vantor::exporter {

// Run-wide state of the driver.
extern ExporterConfig LoadedConfig;  // all zero until LoadExporterConfig
// The file it came from, with the host path it reaches ("VANTOR.CFG
// (/srv/vantor/VANTOR.CFG)").
extern std::string LoadedConfigName;
extern util::FidoAddress GatewayAddress;
extern util::FidoAddress OwnAddress;
// Counts every message this run exported; it does not wrap.
extern int32_t ExportCount;
// The batch limits of the scan: the first batch's, and the most a batch
// may grow to (at most as many as a stem has scratch names). Tests set
// them to run batches of chosen sizes.
extern int FirstBatchLimit;
extern int MostBatchLimit;

inline constexpr const char* kProgramTitle = "VANTOR v4.1";
inline constexpr const char* kMakersNotice =
    "Written by the Vantor Project, free software for BBS sysops";

// Fills LoadedConfig from VANTOR.CFG in the current directory, or from
// path when it is not empty (a host path). A file that cannot be opened or
// read (missing, a directory, not ours to read) ends the run before the
// banner with exit status 78: a run without a configuration would send
// the mail nowhere and then delete it. A short file stops the program with
// run-time error 100.
void LoadExporterConfig(const std::string& path = "");
void ShowBanner();
// From the "Scanning" line to the summary line. Answers the termination
// signal that ended the scan early, 0 when it ran to its end.
int ScanMailSubboard();

// The scan's walk over the open "MAIL" base: every message from FirstMsg
// to LastMsg that is outbound Internet mail (MailKind 4), in ascending
// number, each header found afresh. It ends after the last, at a
// termination request, or when visit answers false.
void ForEachOutbound(const std::function<bool(const host::MessageHeader&)>& visit);

// The whole program; returns only through the exit-action chain.
[[noreturn]] void RunExporter(int argc, char** argv);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_EXPORTER_RUN_H_
