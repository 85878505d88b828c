/*
 * Checks the reading of message text against a bulletin board written to disk by the fixture. Each
 * test describes its messages with Add, calls Open once to write and open the files, then reads
 * the chains back by message number. The cases vary how many text bytes go in a block, so that
 * line ends, codes and overlong lines fall across block ends.
 */
#include "host/message_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/host/host_test_support.h"
#include "host/message_base.h"

namespace vantor::host {
namespace {

using bbsfixture::Line;
using bbsfixture::RawLine;
using bbsfixture::TextLine;

// Takes numbers because a zero byte inside a string literal would end the string early.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

class MessageTextTest : public BbsTest {
 protected:
  // Adds message number with these lines, stored with block_fill text bytes
  // per block.
  bbsfixture::MessageSpec& Add(int32_t number, std::vector<TextLine> lines, int fill = 250) {
    // The first Add sets up the subboard, and later calls put their messages in the same one.
    if (mail_ == nullptr) {
      bbs().UseDrivePaths();
      mail_ = &bbs().AddSubboard("MAIL");
    }
    bbsfixture::MessageSpec& m = mail_->AddMessage("A", "B", "S", std::move(lines));
    m.number = number;
    m.block_fill = fill;
    // Returned by reference so that a test can still change the message, such as its final_cr,
    // before Open writes it.
    return m;
  }
  void Open() {
    // The files must exist before they are opened, so every Add comes before this call.
    WriteBbs();
    OpenScanFiles();
    ASSERT_TRUE(OpenMail());
  }
  int32_t FirstBlock(int32_t number) { return bbs().TextBlocksOf("MAIL", number).front(); }
  std::vector<std::string> Read(int32_t number) {
    std::unique_ptr<LineList> list;
    ReadMessageLines(FirstBlock(number), list, true);
    return list->lines;
  }

 private:
  bbsfixture::SubboardSpec* mail_ = nullptr;
};

std::vector<std::string> Texts(const std::vector<TextLine>& lines) {
  std::vector<std::string> out;
  for (const TextLine& l : lines) out.push_back(l.text);
  return out;
}

TEST_F(MessageTextTest, LinesComeBackWholeWhereverTheBlocksEnd) {
  const std::vector<TextLine> lines = {
      Line("to@example.com"),
      Line(""),
      Line("============================", bbsfixture::kRuns),
      Line("the thing is in the interesting end", bbsfixture::kExpansion),
      Line("spaced out words here", bbsfixture::kSpaceMarks),
      Line("every coding at once, and the end   ----------",
           bbsfixture::kRuns | bbsfixture::kSpaceMarks | bbsfixture::kExpansion),
      Line(""),
      RawLine(Bytes({6, 'x', 1, 0, '-'})),
      RawLine(Bytes({'a', 5, 'b'})),
      Line(std::string(255, 'L')),
  };
  // A fill of 1 puts each stored byte in its own block, so every code of more than one byte is
  // split.
  const int fills[] = {250, 64, 17, 2, 1};
  for (int i = 0; i < 5; ++i) Add(i + 1, lines, fills[i]);
  Open();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(testing::Message() << "block fill " << fills[i]);
    // Shows that the smaller fills really split the text; otherwise the comparison below would say
    // nothing about block ends.
    if (fills[i] < 250) {
      EXPECT_GT(bbs().TextBlocksOf("MAIL", i + 1).size(), 1u);
    }
    EXPECT_EQ(Read(i + 1), Texts(lines));
  }
  // Literal results for the two raw lines, at indexes 7 and 8, so the check does not rest on the
  // fixture's text alone.
  EXPECT_EQ(Read(1)[7], "x" + std::string(13, '-'));
  EXPECT_EQ(Read(1)[8], Bytes({'a', 5, 'b'}));
}

TEST_F(MessageTextTest, PartialLastLineIsDropped) {
  Add(1, {Line("kept"), Line("also kept"), Line("no carriage return")}).final_cr = false;
  // The unfinished line runs over several blocks here, and still no line comes of it.
  Add(2, {Line("no carriage return")}, 5).final_cr = false;
  Open();
  EXPECT_EQ(Read(1), (std::vector<std::string>{"kept", "also kept"}));
  EXPECT_EQ(Read(2), std::vector<std::string>{});
}

TEST_F(MessageTextTest, EveryLineOfALongTextIsKept) {
  std::vector<TextLine> lines;
  for (int i = 1; i <= 1000; ++i) lines.push_back(Line("line " + std::to_string(i)));
  Add(1, lines);
  Open();
  const std::vector<std::string> got = Read(1);
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got[399], "line 400");
  EXPECT_EQ(got[400], "line 401");
  EXPECT_EQ(got.back(), "line 1000");
}

TEST_F(MessageTextTest, StoredLineLongerThanALineIsCut) {
  // The q's fill three blocks, of which 100, 100 and 55 bytes are kept. The carriage return opens
  // the fourth block and ends the line, so "next" starts afresh.
  Add(1, {RawLine(std::string(300, 'q')), Line("next")}, 100);
  Open();
  EXPECT_EQ(Read(1), (std::vector<std::string>{std::string(255, 'q'), "next"}));
}

TEST_F(MessageTextTest, AppendingContinuesTheList) {
  Add(1, {Line("one"), Line("two")});
  Add(2, {Line("three")});
  Open();
  std::unique_ptr<LineList> list;
  ReadMessageLines(FirstBlock(1), list, true);
  LineList* first = list.get();
  ReadMessageLines(FirstBlock(2), list, false);
  // The same object must be extended, not replaced by a copy, since callers may hold a pointer to
  // it.
  EXPECT_EQ(list.get(), first);
  EXPECT_EQ(list->count(), 3);
  EXPECT_EQ(list->lines, (std::vector<std::string>{"one", "two", "three"}));
  ReadMessageLines(FirstBlock(2), list, true);  // a new list
  EXPECT_EQ(list->lines, std::vector<std::string>{"three"});
  // Block 0 is not a record, so nothing is read, but create still replaces the list that held
  // "three".
  ReadMessageLines(0, list, true);  // no text
  EXPECT_EQ(list->count(), 0);
}

}  // namespace
}  // namespace vantor::host
