// FidoMsgDir: the message text. Appending, the control lines that the
// address setters write, reading by character and by wrapped line, and the
// recognition of INTL, TOPT and FMPT lines in a message that is read.
#include <algorithm>

#include "msgstore/fido_msg_dir.h"
#include "util/coding.h"
#include "util/numbers.h"
#include "util/text.h"

namespace vantor::msgstore {

namespace {

std::string Keyword(const std::string& line) {
  return util::UpperCopy(line.substr(0, 4));
}

std::string UnsignedText(int16_t value) {
  return util::LongToText(static_cast<uint16_t>(value));
}

}  // namespace

// --- Appending. ---

void FidoMsgDir::AppendChar(char c) {
  // Characters past the end of the buffer are dropped, one by one.
  if (work_->textPos < kMsgBufferSize) {
    work_->MsgBuffer[work_->textPos++] = static_cast<uint8_t>(c);
  }
}

void FidoMsgDir::AppendText(const std::string& s) {
  for (char c : s) AppendChar(c);
}

void FidoMsgDir::AppendLine(const std::string& s) {
  AppendText(s);
  AppendChar(kCR);
}

void FidoMsgDir::EndCurrentLine() {
  const int32_t pos = work_->textPos;
  if (pos != kTextStart && pos > 0 && work_->MsgBuffer[pos - 1] != kCR) {
    AppendChar(kCR);
  }
}

// The INTL line always names the destination first.
void FidoMsgDir::AppendIntlLine() {
  EndCurrentLine();
  AppendLine(std::string(1, kCtrlA) + "INTL " +
             util::FormatFidoAddress(work_->destAddr) + " " +
             util::FormatFidoAddress(work_->origAddr));
}

void FidoMsgDir::SetDestAddress(FidoAddress addr) {
  work_->destAddr = addr;
  PutHeaderWord(static_cast<uint16_t>(addr.net), kDestNetOffset);
  PutHeaderWord(static_cast<uint16_t>(addr.node), kDestNodeOffset);
  if (addr.point != 0) {
    EndCurrentLine();
    AppendLine(std::string(1, kCtrlA) + "TOPT " + UnsignedText(addr.point));
  }
  if (work_->origAddr.zone != 0) AppendIntlLine();
}

void FidoMsgDir::SetOrigAddress(FidoAddress addr) {
  work_->origAddr = addr;
  PutHeaderWord(static_cast<uint16_t>(addr.net), kOrigNetOffset);
  PutHeaderWord(static_cast<uint16_t>(addr.node), kOrigNodeOffset);
  if (addr.point != 0) {
    EndCurrentLine();
    AppendLine(std::string(1, kCtrlA) + "FMPT " + UnsignedText(addr.point));
  }
  if (work_->destAddr.zone != 0) AppendIntlLine();
}

// --- Reading. ---

char FidoMsgDir::NextTextChar() {
  MsgWorkArea& w = *work_;
  if (w.textPos < w.readLimit && w.MsgBuffer[w.textPos] != 0) {
    return static_cast<char>(w.MsgBuffer[w.textPos++]);
  }
  w.endOfText = true;
  return '\0';
}

bool FidoMsgDir::TextExhausted() { return work_->endOfText; }
bool FidoMsgDir::LastLineWrapped() { return lineWrapped; }

std::string FidoMsgDir::NextTextLine(uint16_t maxLen) {
  // A line of no characters could never move on; 255 is the longest text.
  const size_t max_len = std::clamp<size_t>(maxLen, 1, util::kMaxText);
  std::string line;
  bool skip_blank = lineWrapped;  // drop one blank that starts a continuation
  lineWrapped = true;
  size_t break_length = 0;
  int32_t break_position = 0;
  bool finished = false;

  char c = NextTextChar();
  while (!finished && line.size() < max_len && !work_->endOfText) {
    if (c == '\0' || c == kLF || c == kSoftCR) {
      // not part of any line
    } else if (c == kCR) {
      finished = true;
      lineWrapped = false;
    } else if (c == ' ') {
      if (line.empty() && skip_blank) {
        skip_blank = false;
      } else {
        line.push_back(c);
        break_length = line.size();
        break_position = work_->textPos;
      }
    } else {
      line.push_back(c);
    }
    if (!finished) c = NextTextChar();
  }

  if (finished || work_->endOfText) return line;
  // The line is full and c was read but not used.
  if (break_length == 0) {
    --work_->textPos;
    return line;
  }
  work_->textPos = break_position;
  line.resize(break_length);
  return line;
}

void FidoMsgDir::RewindText() {
  work_->textPos = kTextStart;
  work_->endOfText = false;
  lineWrapped = false;
}

int32_t FidoMsgDir::GetTextPosition() { return work_->textPos; }

// Positions outside the buffer are pulled to its ends, so that no later
// append or read can reach outside it.
void FidoMsgDir::SetTextPosition(int32_t p) {
  work_->textPos = std::clamp<int32_t>(p, 0, kMsgBufferSize);
}

void FidoMsgDir::SkipLineStart() {
  MsgWorkArea& w = *work_;
  if (w.textPos < kMsgBufferSize && w.MsgBuffer[w.textPos] == kLF) ++w.textPos;
  if (w.textPos < kMsgBufferSize && w.MsgBuffer[w.textPos] == kCtrlA) ++w.textPos;
}

// --- Control lines of a message that is read. ---

void FidoMsgDir::ParseControlLine(const std::string& line) {
  std::string s = line;
  if (!s.empty() && s[0] == kLF) s.erase(0, 1);
  if (!s.empty() && s[0] == kCtrlA) s.erase(0, 1);
  ParseIntlLine(s);
  ParsePointLine(s);
}

void FidoMsgDir::ParseIntlLine(const std::string& line) {
  if (Keyword(line) != "INTL") return;
  // The zone is the text before the ":" of each address; an address
  // without one has zone 0.
  auto zone_of = [&](int16_t word) {
    const std::string w = util::TrimBoth(util::ExtractWord(line, word), ' ');
    const size_t colon = w.find(':');
    if (colon == std::string::npos) return int16_t{0};
    return static_cast<int16_t>(util::TextToLong(w.substr(0, colon)));
  };
  work_->destAddr.zone = zone_of(2);
  work_->origAddr.zone = zone_of(3);
}

void FidoMsgDir::ParsePointLine(const std::string& line) {
  const std::string keyword = Keyword(line);
  int32_t value = 0;
  const bool is_number =
      util::ParseLong(util::TrimBoth(util::ExtractWord(line, 2), ' '), &value);
  if (keyword == "TOPT" && is_number) {
    work_->destAddr.point = static_cast<int16_t>(value);
  }
  if (keyword == "FMPT" && is_number) {
    work_->origAddr.point = static_cast<int16_t>(value);
  }
}

}  // namespace vantor::msgstore
