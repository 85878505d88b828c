/*
 * Checks how typed characters become numbers and texts, and where an answer leaves the input for
 * the next question. The fixture puts a FaultEnv in place of the console; Type loads its input,
 * and a Keyboard then reads it through the same calls the program uses. Two table tests cover
 * numbers and texts, and two short ones the prompts and the stop at a rejected number.
 */
#include "configure/keyboard.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/platform/fault_env.h"

namespace vantor::configure {
namespace {

// Types the input at a captured console.
class KeyboardTest : public ::testing::Test {
 protected:
  KeyboardTest() : scoped_(&env_) {}
  void Type(const std::string& input) {
    env_.console_in = input;
    env_.console_in_pos = 0;
  }
  // Declared before scoped_, which is given its address: members are built in this order and
  // destroyed in reverse, so env_ outlives scoped_.
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_;
  Keyboard keyboard_;
};

// Each case answers one numeric question, then one text question, which
// shows where the numeric answer left the input.
TEST_F(KeyboardTest, NumberAnswers) {
  // A value keeps its low 16 bits: 70000 - 65536 gives 4464, and $FFFF (65535) becomes -1. The
  // literal "\x1a" "7" is split because a hex escape would otherwise take the 7 as one more digit.
  const struct {
    const char* name;
    std::string input;
    Status status;
    int16_t value;
    std::string next_line;
    bool unanswered = false;  // the input ran out before the number
  } cases[] = {
      {"plain", "7\nnext\n", kOk, 7, "next"},
      {"empty lines wait for a number", "\n\n   \n\t7\nnext\n", kOk, 7, "next"},
      {"rest of the line discarded", "1 2\nnext\n", kOk, 1, "next"},
      {"low 16 bits", "70000\n", kOk, 4464, ""},
      {"negative", "-1\n", kOk, -1, ""},
      {"plus sign", "+31\n", kOk, 31, ""},
      {"hex", "$1F\n", kOk, 31, ""},
      {"hex all bits", "$FFFF\n", kOk, -1, ""},
      {"CR LF line ends", "  5\r\nnext\r\n", kOk, 5, "next"},
      {"lone CR ends the line", "5\rnext\r", kOk, 5, "next"},
      {"control characters are passed over", "\x01\x02 3\n", kOk, 3, ""},
      {"number at the end without a line end", "12", kOk, 12, ""},
      {"Ctrl-Z ends the number and the input", "12\x1anext\n", kOk, 12, ""},
      {"end of input gives 0", "", kOk, 0, "", true},
      {"end of input after empty lines", "\n\n", kOk, 0, "", true},
      {"Ctrl-Z before the number gives 0", "\n\x1a" "7\nnext\n", kOk, 0, "",
       true},
      {"only 32 characters are the number",
       std::string(32, '0') + "123\nnext\n", kOk, 0, "next"},
      {"letters", "abc\n", kInvalidNumber, 99, ""},
      {"trailing junk", "4x\n", kInvalidNumber, 99, ""},
      {"sign alone", "-\n", kInvalidNumber, 99, ""},
      {"past 32 bits", "4294967296\n", kInvalidNumber, 99, ""},
      {"characters above 127 belong to the run", "1\xff\n", kInvalidNumber,
       99, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Keyboard stays ended once its input has run out, so a case must not inherit the one before
    // it.
    keyboard_ = Keyboard();
    Type(c.input);
    // No accepted case yields 99, so finding it afterwards shows that a rejected number left the
    // field alone.
    int16_t field = 99;
    EXPECT_EQ(ReadNumber(keyboard_, field), c.status);
    EXPECT_EQ(field, c.value);
    EXPECT_EQ(keyboard_.unanswered(), c.unanswered);
    if (c.status == kOk) {
      std::string next = "unset";
      AskText(keyboard_, "", next);
      EXPECT_EQ(next, c.next_line);
    }
  }
}

TEST_F(KeyboardTest, TextAnswers) {
  // In "a\r\n\nb\n" only the LF right after the CR belongs to it; the second LF ends an empty
  // line, hence the empty second answer.
  const struct {
    const char* name;
    std::string input;
    std::string first;
    std::string second;
    bool first_unanswered = false;
  } cases[] = {
      {"two lines", "C:\\SLBBS\nC:\\MSGS\\NETMAIL\n", "C:\\SLBBS",
       "C:\\MSGS\\NETMAIL"},
      {"empty line", "\nnext\n", "", "next"},
      {"no trimming, no case change", "  Mixed Case\t \n", "  Mixed Case\t ",
       ""},
      {"first 255 characters kept", std::string(300, 'x') + "\nnext\n",
       std::string(255, 'x'), "next"},
      {"CR LF", "a\r\nb\r\n", "a", "b"},
      {"CR LF: an empty line after it", "a\r\n\nb\n", "a", ""},
      {"lone CR", "a\rb\n", "a", "b"},
      {"last line without line end", "abc", "abc", ""},
      {"end of input", "", "", "", true},
      {"Ctrl-Z ends the input", "ab\x1a" "cd\nnext\n", "ab", ""},
      {"characters above 127 as typed", "\x84\xe4\n", "\x84\xe4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyboard_ = Keyboard();
    Type(c.input);
    std::string first = "unset", second = "unset";
    AskText(keyboard_, "", first);
    // Looked at between the questions, because the second one may run out itself, as after "abc".
    EXPECT_EQ(keyboard_.unanswered(), c.first_unanswered);
    AskText(keyboard_, "", second);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

TEST_F(KeyboardTest, PromptsStayOnTheAnswerLine) {
  Type("C:\\X\n5\n");
  std::string text;
  int16_t number = 0;
  AskText(keyboard_, "Path: ", text);
  AskNumber(keyboard_, "Zone: ", number);
  EXPECT_EQ(env_.console_out, "Path: Zone: ");
  EXPECT_EQ(text, "C:\\X");
  EXPECT_EQ(number, 5);
}

TEST_F(KeyboardTest, RejectedNumberStopsWith106) {
  // The statement runs in a child process, so the stop does not end the test program.
  EXPECT_EXIT(
      {
        Type("abc\n");
        int16_t number = 0;
        AskNumber(keyboard_, "Zone: ", number);
      },
      ::testing::ExitedWithCode(kInvalidNumber), "");
}

}  // namespace
}  // namespace vantor::configure
