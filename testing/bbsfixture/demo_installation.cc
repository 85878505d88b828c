// The generated installation of `mkbbs`: enough variety that an exporter
// run meets every structure the BBS writes, reproducible from a seed.
#include <string>
#include <vector>

#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor::bbsfixture {
namespace {

// A generator with a fixed algorithm: the same seed writes the same files
// whatever the standard library.
struct Rng {
  uint64_t state;
  uint64_t Next() {
    // The step is odd, so the state runs through all 2^64 values before it repeats; unsigned
    // overflow wraps by definition.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A range of 0 gives 0 without a draw, so it does not shift the numbers that follow.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  // With 10 percent the draws 0 to 9 count as true; 0 is never true and 100 always.
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }
  // v must not be empty: Below(0) gives index 0, which would lie outside it.
  template <typename T>
  const T& Pick(const std::vector<T>& v) { return v[Below(v.size())]; }
};

// These 24 first names and the 16 last names below allow 384 users. The lists' sizes and order
// feed the draws, so editing them changes what a seed generates.
const std::vector<std::string> kFirst = {
    "Alice", "Bruno", "Carla", "Dieter", "Edith", "Frank", "Greta", "Hanno",
    "Ines", "Jonas", "Karin", "Lars", "Mona", "Nils", "Olga", "Peter",
    "Quinn", "Rita", "Sven", "Tina", "Ulf", "Vera", "Walter", "Xenia"};
const std::vector<std::string> kLast = {
    "Baker", "Cooper", "Dunn", "Ellis", "Fischer", "Gray", "Hart", "Iversen",
    "Jansen", "Keller", "Lang", "Moser", "Novak", "Otto", "Price", "Roth"};
// "and", "there" and "into" stand here twice and so are drawn twice as often as the others.
const std::vector<std::string> kWords = {
    "the", "mail", "and", "gateway", "you", "thing", "interesting", "there",
    "other", "modem", "netmail", "echo", "reading", "sending", "and", "into",
    "tonight", "node", "bulletin", "there", "letter", "ending", "into",
    "question", "answer", "coordinate", "editor", "tested", "it", "is"};
const std::vector<std::string> kDomains = {"example.com", "example.org",
                                           "example.net", "mail.example.edu"};

std::string ToLowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}
std::string ToUpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Adds words until one does not fit. The full stop is not counted, so the result can be one
// character longer than max_len: a subject of "Re: " and 40 ends at 45 at most, within the 49 a
// header holds.
std::string Sentence(Rng& rng, size_t max_len) {
  std::string s;
  while (true) {
    std::string w = rng.Pick(kWords);
    if (s.size() + w.size() + 1 > max_len) break;
    if (!s.empty()) s += " ";
    s += w;
    if (rng.Chance(8)) {
      s += ".";
      if (s.size() + 1 < max_len) s += " ";
    }
  }
  if (s.empty()) s = "ok";
  return s;
}

// Gives 1 to 12 random lines after the optional first line, so a body with a first line has at
// least two.
std::vector<TextLine> Body(Rng& rng, const std::string& first_line) {
  std::vector<TextLine> lines;
  if (!first_line.empty()) lines.push_back(Line(first_line));
  int n = 1 + static_cast<int>(rng.Below(12));
  for (int i = 0; i < n; ++i) {
    uint8_t coding = static_cast<uint8_t>(rng.Below(8));
    std::string text;
    // Half the lines are ordinary sentences; the rest are split evenly between empty lines, rules
    // of 4 to 73 characters, and sentences followed by a run of 22 spaces and an x.
    switch (rng.Below(6)) {
      case 0: text = ""; break;
      case 1: text = std::string(4 + rng.Below(70), rng.Chance(50) ? '-' : '='); break;
      case 2: text = Sentence(rng, 200) + "  " + std::string(20, ' ') + "x"; break;
      default: text = Sentence(rng, 20 + rng.Below(60));
    }
    lines.push_back(Line(text, coding));
  }
  return lines;
}

}  // namespace

// Checks the wanted counts before it touches the builder; on a refusal *why holds the message.
// Users come first, because the subboards' members and the messages draw on them.
Status FillDemoInstallation(BbsBuilder* b, const DemoSpec& wanted,
                            std::string* why) {
  if (wanted.messages < 0 || wanted.outbound < 0 || wanted.outbound > wanted.messages) {
    *why = "--outbound must lie between 0 and --messages";
    return kInvalidFunction;
  }
  // Numbers grow by at most 6 a message, so this limit keeps them at 12000000 or below, well
  // inside int32_t.
  if (wanted.messages > 2000000) {
    *why = "--messages is limited to 2000000";
    return kInvalidFunction;
  }
  Rng rng{wanted.seed * 0x2545F4914F6CDD1Dull + 7};

  // Users, some with aliases.
  std::vector<std::string> users = {"Sysop"};
  // 1000 messages give 33 users besides Sysop. The cap at 384 is what keeps the names below
  // distinct.
  size_t user_count = 8 + static_cast<size_t>(wanted.messages / 40);
  if (user_count > kFirst.size() * kLast.size()) user_count = kFirst.size() * kLast.size();
  for (size_t i = 0; users.size() < user_count + 1; ++i) {
    // Each full round of first names shifts the last name by one more, so no pair repeats within
    // 384: index 0 is Alice Baker, index 24 Alice Keller.
    users.push_back(kFirst[i % kFirst.size()] + " " +
                    kLast[(i / kFirst.size() + i) % kLast.size()]);
  }
  std::vector<std::string> aliases;  // alias of users[i], or ""
  for (size_t i = 0; i < users.size(); ++i) {
    b->AddUser(users[i]);
    // Every third user from index 1 gets an alias, such as Alice_1; the index keeps aliases of
    // equal first names apart.
    if (i % 3 == 1) {
      std::string a = users[i].substr(0, users[i].find(' ')) + "_" +
                      std::to_string(i);
      b->AddAlias(users[i], a);
      aliases.push_back(a);
    } else {
      aliases.push_back("");
    }
  }

  // The mail area first, then the others.
  SubboardSpec& mail = b->AddSubboard("MAIL", "MSGS");
  mail.index_byte = 0x41;
  mail.index_flags = 0x80000001u;
  mail.tally1 = 3;
  mail.tally2 = -3;  // sums to zero: TallyFlag 0
  for (const std::string& u : users) mail.AddMember(u);
  // The | 1 makes the shuffle seed odd and so never 0.
  mail.record_shuffle_seed = static_cast<uint32_t>(wanted.seed | 1);
  mail.free_header_records = static_cast<int>(wanted.messages / 25);
  mail.free_text_blocks = static_cast<int>(wanted.messages / 30);

  // Which messages are outbound: a partial shuffle of the indexes.
  std::vector<bool> is_out(static_cast<size_t>(wanted.messages), false);
  {
    std::vector<int64_t> idx(static_cast<size_t>(wanted.messages));
    for (int64_t i = 0; i < wanted.messages; ++i) idx[i] = i;
    // Each round swaps a not yet chosen index into place i, so exactly wanted.outbound different
    // messages are marked. As outbound is at most messages, the range drawn from is never empty.
    for (int64_t i = 0; i < wanted.outbound; ++i) {
      int64_t j = i + static_cast<int64_t>(rng.Below(wanted.messages - i));
      std::swap(idx[i], idx[j]);
      is_out[idx[i]] = true;
    }
  }
  const std::vector<uint8_t> local_kinds = {0, 1, 2, 3, 5, 6};
  int32_t number = 0;
  std::vector<int32_t> numbers;
  std::vector<size_t> senders;
  for (int64_t i = 0; i < wanted.messages; ++i) {
    // Numbers rise strictly, mostly by 1; one message in ten may leave a gap of up to 5.
    number += 1 + (rng.Chance(10) ? static_cast<int32_t>(rng.Below(6)) : 0);
    size_t from = rng.Below(users.size());
    MessageSpec* m;
    if (is_out[i]) {
      std::string address = ToLowerAscii(kFirst[rng.Below(kFirst.size())]) + "@" +
                            rng.Pick(kDomains);
      std::vector<TextLine> lines = Body(rng, address);
      // Inserting at position 1 is valid because Body was given a first line; the address must
      // stay the first line.
      if (rng.Chance(20))
        lines.insert(lines.begin() + 1, Line("CC: " + address));
      std::string to = rng.Chance(80) ? "UUCP" : address.substr(0, 29);
      if (!numbers.empty() && rng.Chance(10)) {
        size_t p = rng.Below(numbers.size());
        m = &mail.AddReply(numbers[p], users[from], to, "Re: " + Sentence(rng, 40),
                           lines);
      } else {
        m = &mail.AddMessage(users[from], to, Sentence(rng, 45), lines);
      }
      m->mail_kind = kMailOutbound;
      if (rng.Chance(10)) {
        // The remainder keeps the name at 11 characters or fewer, within the 12 of the AttachName
        // field.
        m->attach_name = "F" + std::to_string(number % 1000000) + ".ZIP";
        m->attach_kept = rng.Chance(30);
        m->attachment_content = "attachment of message " + std::to_string(number) + "\r\n";
      }
    } else {
      size_t to = rng.Below(users.size());
      // A user with an alias is addressed by it half the time, otherwise by the name as written or
      // in upper case: Alice_1, Alice Baker or ALICE BAKER.
      std::string to_name = !aliases[to].empty() && rng.Chance(50)
                                ? aliases[to]
                                : (rng.Chance(50) ? users[to] : ToUpperAscii(users[to]));
      if (!numbers.empty() && rng.Chance(25)) {
        size_t p = rng.Below(numbers.size());
        // A reply goes to the sender of the message it answers, so the to_name drawn above is not
        // used. senders and numbers share their indexes.
        m = &mail.AddReply(numbers[p], users[from], users[senders[p]],
                           "Re: " + Sentence(rng, 40), Body(rng, ""));
      } else {
        m = &mail.AddMessage(users[from], to_name, Sentence(rng, 45), Body(rng, ""));
      }
      m->mail_kind = rng.Pick(local_kinds);
      // Local messages get an attachment name only, without content.
      if (rng.Chance(3)) {
        m->attach_name = "L" + std::to_string(number % 1000000) + ".TXT";
      }
    }
    m->number = number;
    m->status = static_cast<uint8_t>(rng.Below(4));
    if (rng.Chance(20)) m->block_fill = 1 + static_cast<int>(rng.Below(120));
    // This message's number is not yet in the list, so it never shares its own text.
    if (!numbers.empty() && rng.Chance(2))
      m->share_text_of = numbers[rng.Below(numbers.size())];
    numbers.push_back(number);
    senders.push_back(from);
  }

  // Other subboards with a few threads each.
  const std::vector<std::string> others = {"BULLETIN", "GENERAL", "MAILBAG",
                                           "TECH", "SALES"};
  for (const std::string& name : others) {
    SubboardSpec& s = b->AddSubboard(name, "MSGS\\" + name);
    s.index_byte = static_cast<uint8_t>(rng.Below(256));
    s.tally1 = static_cast<int16_t>(rng.Below(50));
    // Only every second user becomes a member, while senders are drawn from all users.
    for (size_t u = 0; u < users.size(); u += 2) s.AddMember(users[u]);
    int n = 3 + static_cast<int>(rng.Below(15));
    std::vector<int32_t> nums;
    for (int k = 0; k < n; ++k) {
      MessageSpec* m;
      if (!nums.empty() && rng.Chance(50))
        m = &s.AddReply(nums[rng.Below(nums.size())], rng.Pick(users), "All",
                        "Re: " + Sentence(rng, 40), Body(rng, ""));
      else
        m = &s.AddMessage(rng.Pick(users), "All", Sentence(rng, 45), Body(rng, ""));
      // Numbers rise by 1 to 3, starting from 0 in each subboard.
      m->number = (nums.empty() ? 0 : nums.back()) + 1 +
                  static_cast<int32_t>(rng.Below(3));
      nums.push_back(m->number);
    }
    s.free_header_records = static_cast<int>(rng.Below(3));
  }
  b->AddFileDirectory("UPLOADS");
  b->AddFileDirectory("UTILS");
  b->AddFileDirectory("DOCS");
  b->config().NodeCount = 2;
  b->config().NodeNumber = 1;
  return kOk;
}

}  // namespace vantor::bbsfixture
