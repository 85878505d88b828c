// Whether the mailer can mark the netmail a run writes. A tosser marks a
// message sent by changing its file; when the netmail directory belongs to
// another user (the tosser's), who cannot change the files this run makes
// there, the tosser packs the same messages again at every scan.
#ifndef VANTOR_EXPORTER_NETMAIL_ACCESS_H_
#define VANTOR_EXPORTER_NETMAIL_ACCESS_H_

namespace vantor::exporter {

// One warning on standard error when the netmail directory belongs to
// another user and neither that user nor a group that may write the
// directory could change the files this run writes there (their group and
// mode follow from the directory's setgid bit and the umask). Nothing where
// the file system keeps no owners.
void WarnIfTheMailerCannotMarkNetmail();

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_NETMAIL_ACCESS_H_
