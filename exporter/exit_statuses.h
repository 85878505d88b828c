// The exit statuses of vantor and what each means: the one table that
// --help prints and that the README's and vantor(1)'s tables must repeat
// word for word (exit_statuses_test compares them).
#ifndef VANTOR_EXPORTER_EXIT_STATUSES_H_
#define VANTOR_EXPORTER_EXIT_STATUSES_H_

#include <string>

#include "platform/status.h"

namespace vantor::exporter {

// The README and manual tests compare label and meaning as exact strings, so both must be plain
// text as a reader sees it, without markup.
struct ExitStatusMeaning {
  // A family has no single number to compare with its label, so the table test skips negative
  // codes.
  int code;           // -1: a family ("128+N", "other")
  // At most six characters and no blank: ExitStatusHelp pads two blanks plus the label to nine
  // columns, so "128+N" takes seven and leaves two. A label of seven would touch its meaning, and
  // a longer one would be cut.
  const char* label;  // as the tables show it
  // Words must be separated by single blanks, since the tests compare it with text whose blanks
  // were squeezed. A word over 70 characters would pass the help's 79 columns, because Fill never
  // splits a word.
  const char* meaning;
};

// The rows' order counts too: the help prints them in this order, and the tests compare whole
// lists, so a row added or moved here must be added or moved in the README and the manual as well.
// It is not the order of precedence, which kExitStatusOrder gives.
inline constexpr ExitStatusMeaning kExitStatuses[] = {
    {kExitNormal, "0", "normal end: every outbound message found was exported, or there was none"},
    {kExitHostConfig, "1",
     "the BBS configuration is of the wrong size or version (\"Version mismatch -- Please run "
     "CONFIG program\")"},
    {kExitSharedFile, "2",
     "a BBS data file could not be read, written or locked as the protocol requires (a fatal I/O "
     "error on a shared BBS file); the line before says which"},
    {kExitUsage, "64",
     "usage error (an unknown -- option, a first parameter that is no -T option): nothing was done"},
    {kExitNeedsSysop, "65",
     "something needs the sysop: one or more messages stayed for a reason of their own (no text, "
     "too long, attachment name not plain, attached file missing or unreadable, encoded attachment "
     "too large, a line of VANTOR.TMP too long), or the base needs a repair (a text chain ran into "
     "another message, a count the base contradicts), or a journal was not trusted or belongs to "
     "another netmail directory, or a message whose netmail went out was edited before its removal "
     "was finished (VANTOR.HLD)"},
    {kExitNoBbs, "66",
     "the BBS could not be opened: CONFIG.SL2, or the \"MAIL\" base (its directory entry, or "
     "MAIL.HDR/.MSG/.MBR missing or not openable); nothing was exported"},
    {kExitBaseHeld, "69",
     "a node held the \"MAIL\" base past the retries; the message in hand stays with its LOCK line, "
     "and so do the rest (the run tries no more holds, each would wait about 25 s)"},
    {kExitNoOutput, "73",
     "one or more messages stayed because their output could not be made: the netmail (directory "
     "missing or not writable, disk full, no number left), the journal, or the attachment's "
     "encoding (UUENCODE missing, failing, or too slow); or the --log file could not be opened"},
    {kExitBusy, "75",
     "another exporter run holds the lock on the current directory or on the BBS's mail base; "
     "nothing was done"},
    {kExitNoConfig, "78", "no usable VANTOR.CFG: nothing was done"},
    {-1, "128+N",
     "stopped by signal N after finishing its current message: 129 SIGHUP, 130 SIGINT, 143 SIGTERM"},
    {-1, "other",
     "the DOS I/O error code of a failed plain file operation (a run-time error, named with its "
     "file on the next line): 100 VANTOR.CFG is shorter than one record (read past its end), 101 "
     "disk full, 2 file not found, 3 path not found, 5 access denied, 203 out of memory (after the "
     "BBS files were closed and what was held written back), ...; also 101 or 29 when standard "
     "output or standard error could not be written"},
};

// By this order a run with both 65 and 73 ends with 73. Adjacent literals join without a blank, so
// each piece but the last ends with its own.
inline constexpr const char* kExitStatusOrder =
    "When several apply, the first in this order wins: 64 and 78 (nothing was done); 1, 2, the DOS "
    "codes of a run-time error and 203; 128+N; 66; 73; 69; 65; 0.";

// The table as --help prints it: each meaning wrapped to the width after
// the label's column, then the order.
std::string ExitStatusHelp();

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_EXIT_STATUSES_H_
