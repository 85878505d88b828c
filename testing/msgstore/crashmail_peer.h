// The Debian FidoNet tosser crashmail as a real peer of the tests: its
// settings for a node that routes every netmail to one gateway, its scan of
// a netmail directory, and a reader of the FTS-0001 type-2 packets it
// leaves for the mailer.
#ifndef VANTOR_TESTING_MSGSTORE_CRASHMAIL_PEER_H_
#define VANTOR_TESTING_MSGSTORE_CRASHMAIL_PEER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::msgstore::testing {

// The full path of a program found on PATH, "" when there is none.
std::string FindOnPath(const std::string& program);

// One packed message of a type-2 packet.
struct PackedMsg {
  uint16_t orig_node = 0, dest_node = 0, orig_net = 0, dest_net = 0, attribute = 0;
  std::string date_time, to, from, subject, text;
};

struct Packet {
  uint16_t orig_node = 0, dest_node = 0, orig_net = 0, dest_net = 0;
  uint16_t orig_zone = 0, dest_zone = 0, type = 0;
  std::vector<PackedMsg> messages;
  bool complete = false;  // ended by the two zero bytes
};

Packet ParsePacket(const std::string& bytes);

// crashmail working in home (created with its folders) as the node
// 2:250/7, which routes everything to the gateway 1:1/31 and takes its
// netmail from netmail_dir.
class CrashmailPeer {
 public:
  CrashmailPeer(std::string home, std::string netmail_dir);

  // False when crashmail is not installed.
  bool available() const { return !program_.empty(); }

  // Runs the scan; false (with the reason in *why) when it failed.
  bool Scan(std::string* why);
  // The packets left for the mailer, and their paths relative to home.
  std::vector<Packet> Packets(std::vector<std::string>* names) const;
  std::string Log() const;

 private:
  std::string program_;
  std::string home_;
};

}  // namespace vantor::msgstore::testing

#endif  // VANTOR_TESTING_MSGSTORE_CRASHMAIL_PEER_H_
