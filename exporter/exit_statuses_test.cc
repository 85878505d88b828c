// The exit statuses live in one table (exit_statuses.h); --help prints it,
// and the README and vantor(1) repeat it. Each copy must say what the table
// says, status by status and word for word, and give the same order.
#include "exporter/exit_statuses.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vantor::exporter {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// A file that cannot be opened gives an empty string, so the tests then find no rows and fail
// instead of passing unnoticed.
std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(VANTOR_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A last line without a newline still counts, and a final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Undoes wrapping, so that copies broken at different places compare equal: "a  b\n c" becomes "a
// b c".
std::string Squeeze(const std::string& text) {
  std::istringstream words(text);
  std::string out, word;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The search goes on at the same place, because the rest of the text has moved up to it. An empty
// what would never end the loop.
void Erase(std::string* text, const std::string& what) {
  for (size_t at = text->find(what); at != std::string::npos; at = text->find(what, at)) {
    text->erase(at, what.size());
  }
}

// The search goes on behind the inserted text, so to may itself contain from.
void Replace(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// The text of roff lines as a reader sees it: fonts and escapes gone.
std::string RoffText(std::string text) {
  for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"}) Erase(&text, font);
  Replace(&text, "\\-", "-");
  Replace(&text, "\\(dq", "\"");
  // Last, because it makes new backslashes: done earlier, "\(rs-" would become "\-" and then lose
  // its backslash to the replacement of "\-".
  Replace(&text, "\\(rs", "\\");
  return Squeeze(text);
}

Rows Table() {
  Rows rows;
  for (const ExitStatusMeaning& e : kExitStatuses) rows.emplace_back(e.label, e.meaning);
  return rows;
}

TEST(ExitStatusesTest, TheTableNamesTheProgramsOwnStatuses) {
  for (const ExitStatusMeaning& e : kExitStatuses) {
    if (e.code >= 0) {
      EXPECT_EQ(std::to_string(e.code), e.label);
    }
  }
}

TEST(ExitStatusesTest, TheReadmeRepeatsTheTable) {
  const std::string readme = ReadSource("README.md");
  Rows rows;
  bool in_table = false;
  for (std::string line : Lines(readme)) {
    if (line == "| status | meaning |") {
      in_table = true;
      continue;
    }
    // Skips everything before the heading row, and the separator row below it.
    if (!in_table || line == "|---|---|") continue;
    if (line.empty() || line[0] != '|') break;
    Erase(&line, "`");
    // The opening bar has no blank before it, so the first match is the bar between the cells. In
    // "| 0 | normal |" that is position 3: the label is cut from " 0", and the meaning from
    // position 6 up to the closing bar.
    const size_t bar = line.find(" | ");
    ASSERT_NE(bar, std::string::npos) << line;
    rows.emplace_back(Squeeze(line.substr(1, bar - 1)),
                      Squeeze(line.substr(bar + 3, line.size() - bar - 3 - 1)));
  }
  EXPECT_EQ(rows, Table());
  std::string plain = readme;
  Erase(&plain, "`");
  EXPECT_NE(Squeeze(plain).find(kExitStatusOrder), std::string::npos);
}

TEST(ExitStatusesTest, TheManualRepeatsTheTable) {
  const std::vector<std::string> lines = Lines(ReadSource("man/vantor.1"));
  Rows rows;
  std::string before_first, label, text;
  bool in_section = false, in_entry = false, expect_label = false;
  // Entries have no end mark, so the next .TP or the end of the section closes one. Before the
  // first .TP there is nothing to store.
  auto end_entry = [&] {
    if (in_entry) rows.emplace_back(label, RoffText(text));
    text.clear();
  };
  for (const std::string& line : lines) {
    if (line == ".SH EXIT STATUS") {
      in_section = true;
      continue;
    }
    if (!in_section) continue;
    if (line.rfind(".SH", 0) == 0) break;
    if (line == ".TP") {
      end_entry();
      in_entry = true;
      expect_label = true;
      continue;
    }
    if (expect_label) {
      std::string l = line;
      // .BI sets its arguments in alternating fonts without blanks between them, so ".BI 128+ N"
      // reads "128+N".
      if (l.rfind(".BI ", 0) == 0) {
        l = l.substr(4);
        Erase(&l, " ");
      } else if (l.rfind(".B ", 0) == 0) {
        l = l.substr(3);
      }
      label = l;
      expect_label = false;
      continue;
    }
    (in_entry ? text : before_first) += line + " ";
  }
  end_entry();
  EXPECT_EQ(rows, Table());
  // The manual gives the order above its first entry, so it is sought only there.
  EXPECT_NE(RoffText(before_first).find(kExitStatusOrder), std::string::npos) << before_first;
}

TEST(ExitStatusesTest, TheHelpPrintsTheTableWithinItsWidth) {
  const std::vector<std::string> lines = Lines(ExitStatusHelp());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Exit status:");
  Rows rows;
  std::string order;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_LE(line.size(), 79u) << line;
    // The indent tells the lines apart: less than two blanks is the order, text in column 2 starts
    // an entry, and a further blank there continues one.
    if (line.rfind("  ", 0) != 0) {
      order += line + " ";
    } else if (line[2] != ' ') {
      const size_t end = line.find(' ', 2);
      rows.emplace_back(line.substr(2, end - 2), line.substr(9));
    } else {
      // Fill broke the line at a blank, so one blank restores the meaning.
      rows.back().second += " " + line.substr(9);
    }
  }
  EXPECT_EQ(rows, Table());
  EXPECT_EQ(Squeeze(order), kExitStatusOrder);
}

}  // namespace
}  // namespace vantor::exporter
