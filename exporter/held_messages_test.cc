// The list of held messages: its bytes, nothing damaged passes for a list,
// runs only add to it, and a list someone else could have written is not
// trusted.
#include "exporter/held_messages.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/platform/test_dir.h"
#include "util/coding.h"

namespace vantor::exporter {
namespace {

TEST(HeldMessagesTest, TheListRoundTripsAndNothingDamagedPassesForOne) {
  // The second entry has an empty netmail path, so an empty string must survive the round trip
  // too; 0xDEADBEEF has its top bit set, which a signed reading would turn negative.
  const std::vector<HeldMessage> held = {{12, 100036, 0xDEADBEEF, "/srv/netmail/4.msg"}, {7, 100021, 1, ""}};
  const std::vector<uint8_t> bytes = EncodeHeldMessages(held);
  std::vector<HeldMessage> back;
  ASSERT_TRUE(DecodeHeldMessages(bytes, &back));
  EXPECT_EQ(back, held);
  // Each pass flips one bit in a fresh copy, so a single damaged byte anywhere, in a path's text
  // as much as in a number, must be enough to refuse the list.
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::vector<uint8_t> damaged = bytes;
    damaged[i] ^= 0x40;
    EXPECT_FALSE(DecodeHeldMessages(damaged, &back)) << "byte " << i;
  }
  EXPECT_FALSE(DecodeHeldMessages(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), &back));
}

TEST(HeldMessagesTest, RunsAddToTheListAndTheyAreKnownByNumberAndThreadKey) {
  platform::TestDir dir;
  const std::string path = dir.Sub("vantor.hld");
  std::vector<HeldMessage> held;
  EXPECT_EQ(LoadHeldMessages(path, &held), "");
  EXPECT_TRUE(held.empty());
  ASSERT_EQ(AddHeldMessages(path, {{12, 100036, 5, "a"}}), kOk);
  // Message 12 is added a second time, as when a finish is cut short after the list was written
  // and runs again; the list ends with two entries, not three.
  ASSERT_EQ(AddHeldMessages(path, {{12, 100036, 5, "a"}, {7, 100021, 6, "b"}}), kOk);
  ASSERT_EQ(LoadHeldMessages(path, &held), "");
  ASSERT_EQ(held.size(), 2u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "this user's alone";
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"vantor.hld"}) << "and no scratch file of it";

  host::MessageHeader h;
  util::EncodeI32(h.data() + 1, 12);
  util::EncodeI32(h.data() + 5, 100036);
  // The stored fingerprint, 5, was not taken from this header: the match rests on 12 and 100036
  // alone.
  EXPECT_TRUE(IsHeld(held, h));
  util::EncodeI32(h.data() + 5, 100037);  // a new message of the number
  EXPECT_FALSE(IsHeld(held, h));

  ::chmod(path.c_str(), 0666);
  // The bytes are those that loaded before; the mode alone refuses them.
  EXPECT_EQ(LoadHeldMessages(path, &held), "may be written by group or others");
}

}  // namespace
}  // namespace vantor::exporter
