// The BBS configuration: finding and checking CONFIG.SL2 in the BBS home
// directory, and preparing this node's records of NODES.SL2 and CHAT.SL2.
#ifndef VANTOR_HOST_HOST_CONFIG_H_
#define VANTOR_HOST_HOST_CONFIG_H_

#include <array>
#include <cstdint>
#include <string>

#include "host/bbs_records.h"

namespace vantor::host {

inline constexpr size_t kBbsHomeCapacity = 60;
inline constexpr uint16_t kMinimumConfigVersion = 200;
inline constexpr size_t kNodeRecordSize = 128;
inline constexpr size_t kChatRecordSize = 512;
inline constexpr char kVersionMismatch[] =
    "Version mismatch -- Please run CONFIG program";

// The single record of CONFIG.SL2.
struct HostConfigRecord : RecordBytes<6858> {
  int16_t NodeNumber() const { return I16(57); }
  int16_t NodeCount() const { return I16(59); }
  int16_t Version() const { return I16(61); }
  std::string DataPath() const { return Text(155, 45); }
  std::string ChatPath() const { return Text(201, 85); }
  uint8_t DelayMethod() const { return bytes[816]; }
  std::string AttachDir() const { return Text(6209, 79); }
};

// The parts OpenHostConfig can open; they combine.
enum HostConfigPart : uint8_t {
  kConfigPart = 1,  // CONFIG.SL2
  kNodesPart = 2,   // NODES.SL2
  kChatPart = 4,    // CHAT.SL2
};

extern HostConfigRecord HostConfig;
// This node's record of NODES.SL2, after OpenHostConfig with kNodesPart.
extern std::array<uint8_t, kNodeRecordSize> NodeRecord;

// Start-up: no file open, open mode 42h, BbsHome empty, HostConfig zero.
void InitHostConfig();
// True when every requested part was opened and loaded. A CONFIG.SL2 of
// the wrong size or version stops the program with exit status 1.
bool OpenHostConfig(uint8_t parts);
void CloseHostConfig();

// The BBS home directory; the setter keeps the first 60 characters.
const std::string& BbsHome();
void SetBbsHome(const std::string& text);

// Fields of the loaded configuration, used unchanged as path prefixes.
std::string DataPath();
std::string AttachDir();

// The open mode of every plain file the program opens (42h after start-up:
// read/write, deny none).
uint8_t FileOpenMode();

// A non-empty directory not ending in ":" or "\" gets a "\" appended.
std::string MakePrefix(const std::string& dir);

}  // namespace vantor::host

#endif  // VANTOR_HOST_HOST_CONFIG_H_
