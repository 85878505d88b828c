#include "exporter/exit_statuses.h"

#include <sstream>

namespace vantor::exporter {

namespace {

// Words of text, filled into lines of at most width characters, each line
// after the first behind indent.
std::string Fill(const std::string& text, size_t first_column, size_t indent, size_t width) {
  std::istringstream words(text);
  std::string out, line, word;
  size_t column = first_column;
  while (words >> word) {
    if (!line.empty() && column + line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
      column = indent;
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line + "\n";
}

}  // namespace

std::string ExitStatusHelp() {
  constexpr size_t kLabel = 9;  // "  128+N  "
  constexpr size_t kWidth = 79;
  std::string out = "Exit status:\n";
  for (const ExitStatusMeaning& e : kExitStatuses) {
    std::string head = "  " + std::string(e.label);
    head.resize(kLabel, ' ');
    out += head + Fill(e.meaning, kLabel, kLabel, kWidth);
  }
  return out + Fill(kExitStatusOrder, 0, 0, kWidth);
}

}  // namespace vantor::exporter
