// A message's attached file: whether it can be sent, and its encoding by
// the UUENCODE program. The export and the dry run decide with the same
// checks and say it in the same words.
//
// The attachment directory is often writable by the BBS's users, so the
// attached file is taken only as a regular file with one name, reached
// without a symbolic link in its last component, and it is encoded from a
// copy in a directory of this process's own (mode 0700): whatever the
// encoder does with its command line, no link that someone planted can aim
// it at another file.
#ifndef VANTOR_EXPORTER_ATTACHMENT_H_
#define VANTOR_EXPORTER_ATTACHMENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "exporter/export_status.h"
#include "platform/env.h"

namespace vantor::exporter {

// The file the UUENCODE program writes, in the directory it runs in.
inline constexpr const char* kUuencodeOutput = "VANTOR.TMP";
// How long UUENCODE may run before it is stopped.
inline constexpr uint32_t kUuencodeSeconds = 60;
// More than the store's text buffer holds: such an encoding never fits.
inline constexpr int64_t kMaxUuencodeOutput = 64 * 1024;

// The UUENCODE program of the configuration: its directory and the name.
std::string UuencodeProgram();

struct AttachedFile {
  std::string path;        // AttachDir and the name, as the sysop reads it
  std::string disk_name;   // the name the file has on disk
  platform::FileInfo info; // the entry that was checked
};

// Whether the attached file called name can be sent: a plain name, an
// entry in the attachment directory that is a regular file (a symbolic
// link is not followed) with one name, that this user may read, and not
// so large that its encoding could never fit. kCannotExport with *why for the
// sysop otherwise.
Status CheckAttachedFile(const std::string& name, AttachedFile* out, std::string* why);

// Whether the UUENCODE program may be run: it is there and may be run;
// and when running as root, neither it nor its directory may be changed
// by group, others or another user (whoever could would choose what root
// runs). kEncodingFailed with *why otherwise.
Status CheckEncoder(std::string* why);

// The uuencoded lines of a checked attached file, made by the UUENCODE
// program from a copy of it in a directory of this process's own, and
// read back from there as a regular file.
Status EncodeAttachment(const AttachedFile& file, std::vector<std::string>* lines,
                            std::string* why);

// Sets up the encoding for the run: its directory's name belongs to the
// installation (stem) and the process. Directories of earlier processes of
// this installation that are gone (a killed run) are removed, and so is a
// VANTOR.TMP that an older version left in the current directory, when it
// is our own regular file. The directory of this process is removed at
// every end of the run.
void StartAttachmentEncoding(const std::string& stem);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_ATTACHMENT_H_
