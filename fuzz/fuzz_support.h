// What every fuzz target shares: the container that splits one input into
// several file images, the BBS installation the images are put into, the
// layers put back into their start-up state, a stop of the program survived
// inside the process, and the checks of what must hold after each input.
#ifndef VANTOR_FUZZ_FUZZ_SUPPORT_H_
#define VANTOR_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/platform/mem_env.h"

namespace vantor::fuzz {

using platform::MemEnv;

// The container of a multi-file input: for each file but the last, a
// little-endian u32 length and that many bytes (cut at the end of the
// input); the last file is every byte that is left. Always files entries.
std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t files);
// The inverse, for the corpus generator.
std::string JoinInput(const std::vector<std::string>& files);

// The installation the targets start from, as DOS path -> bytes: the BBS
// on drive C: in \SLBBS\ (see fuzz_installation.h), built once per process
// by the fixture builder in a scratch directory that is removed again.
const std::map<std::string, std::string>& Installation();
// DOS paths of the installation's files.
inline constexpr char kBbsHome[] = "C:\\SLBBS\\";
inline constexpr char kMailHdr[] = "C:\\SLBBS\\MSGS\\MAIL.HDR";
inline constexpr char kMailMsg[] = "C:\\SLBBS\\MSGS\\MAIL.MSG";
inline constexpr char kMailMbr[] = "C:\\SLBBS\\MSGS\\MAIL.MBR";
inline constexpr char kDataDir[] = "C:\\SLBBS\\DATA\\";
inline constexpr char kAttachDir[] = "C:\\SLBBS\\FILES\\ATTACH\\";
inline constexpr char kNetmailDir[] = "C:\\NETMAIL\\";
// Puts the installation into env, with its directories and the netmail
// directory, and answers SLBBS with the BBS home.
void LoadInstallation(MemEnv& env);

// Every layer in its start-up state (open mode 42h, no file open, no exit
// action).
void ResetLayers();
// ResetLayers, then the exporter's start-up: multitasker detection and the
// layers' initialisers, which install the exit actions that close files.
void StartRun();

// Runs body with env as the platform, after StartRun, and ends the run as
// the program does (the exit actions run); answers the exit status: 0 when
// body returned, the stop's status when the program stopped. A stop whose status the program
// does not document (or a heap-overflow stop, which on these small inputs
// means an allocation sized from damaged bytes) aborts. Exit actions that
// the body installed run at a stop, as at the end of a run.
int RunGuarded(MemEnv& env, const std::function<void()>& body);

// Aborts with a message: a broken invariant.
[[noreturn]] void Fail(const std::string& what);

// Aborts when a change of the file system was made that allowed refuses.
void CheckChanges(const MemEnv& env, const char* phase,
                  const std::function<bool(const MemEnv::Change&)>& allowed);
// Aborts when a phase made more reads than bound, or read more bytes than
// byte_bound.
void CheckReads(const MemEnv& env, const char* phase, uint64_t bound, uint64_t byte_bound);

// With VANTOR_FUZZ_TRACE set in the environment, one line on standard error
// (to see what a target did with an input); nothing otherwise.
void Trace(const std::string& line);

// A little-endian 32-bit field of an image, zero beyond its end.
int32_t ImageI32(const std::string& image, size_t at);

}  // namespace vantor::fuzz

#endif  // VANTOR_FUZZ_FUZZ_SUPPORT_H_
