// A message's text: the chain of text blocks from the header's
// FirstTextBlock, read into a list of decoded lines.
#ifndef VANTOR_HOST_MESSAGE_TEXT_H_
#define VANTOR_HOST_MESSAGE_TEXT_H_

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sharedio/shared_file.h"

namespace vantor::host {

// Decoded lines, at most 255 characters each. A long text keeps every
// line: the list has no fixed number of lines.
struct LineList {
  std::vector<std::string> lines;  // line i (from 1) is lines[i - 1]
  // The reading stopped at its limit: the text goes on beyond the lines.
  bool cut = false;

  int32_t count() const { return static_cast<int32_t>(lines.size()); }
};

// Reads the chain from block first and appends its lines to list; with
// create (or no list yet), list is first replaced by a new, empty one.
// Characters after the chain's last carriage return are not a line. A link
// to no block of the file, back to a block already read, or to a free
// block (whose links are stale) ends the text; with the number of the
// message whose text it is, on the CurrentBase's text file, so does a
// link into another live message's text. The reading stops, with cut set,
// as soon as the lines read (each with its line end), or the text stored
// in the blocks read, exceed limit bytes: memory and time then follow the
// limit, not the message (a line of any length decodes to 255 characters).
void ReadTextLines(sharedio::SharedFile& textFile, int32_t first,
                   std::unique_ptr<LineList>& list, bool create,
                   std::optional<int32_t> owner = std::nullopt, size_t limit = SIZE_MAX);
// ReadTextLines on the text file of the CurrentBase.
void ReadMessageLines(int32_t first, std::unique_ptr<LineList>& list,
                      bool create, std::optional<int32_t> owner = std::nullopt,
                      size_t limit = SIZE_MAX);

}  // namespace vantor::host

#endif  // VANTOR_HOST_MESSAGE_TEXT_H_
