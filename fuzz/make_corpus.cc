// Writes the seed corpus of the fuzz targets: make_corpus <dir> fills
// <dir>/<target>/ with a few inputs each, built by the fixture builder and
// the stored-message fixture, never copied from a real installation.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exporter/exporter_config.h"
#include "testing/exporter/exporter_test_support.h"
#include "fuzz/fuzz_installation.h"
#include "fuzz/fuzz_support.h"
#include "testing/msgstore/msg_fixture.h"
#include "util/coding.h"

using namespace vantor;
namespace bf = vantor::bbsfixture;

namespace {

// Set by main before any seed function runs; Seed builds its paths from it.
std::string out_dir;
int written = 0;

// Writes one input as seed-name in the target's directory, replacing a file of that name. mkdir
// creates a single level, so the parent of the corpus directory must exist already; its result is
// not looked at because the directories are normally there after the first seed.
void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = out_dir + "/" + target;
  ::mkdir(out_dir.c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/seed-" + name, std::ios::binary) << bytes;
  ++written;
}

// An installation of the variant, with damage done on disk, as DOS path ->
// bytes; bbs is handed to the damage and to the caller for record numbers.
std::map<std::string, std::string> Build(int variant,
                                         const std::function<void(bf::BbsBuilder&)>& damage,
                                         const std::function<void(bf::BbsBuilder&)>& look = nullptr) {
  const std::string root = fuzz::MakeScratchDir();
  bf::BbsBuilder bbs(root);
  fuzz::DescribeInstallation(bbs, variant);
  if (bbs.Write() != kOk) {
    std::fprintf(stderr, "make_corpus: the builder failed: %s\n", bbs.error().c_str());
    std::exit(1);
  }
  // The damage is applied to the written files, so it has to come after Write and before ReadTree.
  // The look callback runs while the directory still exists, and after the damage, so it sees the
  // final state.
  if (damage) damage(bbs);
  if (look) look(bbs);
  auto files = fuzz::ReadTree(root);
  fuzz::RemoveTree(root);
  return files;
}

// The four bytes that fuzz_text reads back with ImageI32: 5 becomes 05 00 00 00.
std::string Le32(int32_t v) {
  uint8_t b[4];
  util::EncodeI32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

const std::string kSl2 = std::string(fuzz::kDataDir) + "SUBBOARD.SL2";
const std::string kSqx = std::string(fuzz::kDataDir) + "SUBBOARD.SQX";
const std::string kAlias = std::string(fuzz::kDataDir) + "ALIAS.SL2";
const std::string kConfig = std::string(fuzz::kBbsHome) + "CONFIG.SL2";

// Except for the last one, each input is the number of a message's first text block followed by
// the whole MAIL.MSG, the layout fuzz_text expects.
void TextSeeds() {
  int32_t first = 0, longer = 0;
  auto f0 = Build(0, nullptr, [&](bf::BbsBuilder& b) { first = b.TextBlocksOf("MAIL", 1).at(0); });
  Seed("fuzz_text", "plain", Le32(first) + f0[fuzz::kMailMsg]);
  // Message 5 is the long one, which exists only from variant 1 on.
  auto f1 = Build(1, nullptr, [&](bf::BbsBuilder& b) { longer = b.TextBlocksOf("MAIL", 5).at(0); });
  Seed("fuzz_text", "long", Le32(longer) + f1[fuzz::kMailMsg]);
  auto loop = Build(1, [](bf::BbsBuilder& b) { b.MakeTextChainLoop("MAIL", 5); });
  // The block number comes from the undamaged build above. That works because both builds describe
  // the same variant, and the loop changes where the chain leads, not where it is entered.
  Seed("fuzz_text", "loop", Le32(longer) + loop[fuzz::kMailMsg]);
  // A bare stored line for the decoder, with no block number in front. Its own first four bytes
  // are taken as the block number when ReadTextLines gets its turn.
  Seed("fuzz_text", "line", std::string("\4\x1f\x03 runs \1\x09x and \x82marks"));
}

void BaseSeeds() {
  // Unlike operator[], at throws when a file is missing, so a seed cannot silently carry an empty
  // image.
  auto base = [](const std::map<std::string, std::string>& f) {
    return fuzz::JoinInput({f.at(fuzz::kMailHdr), f.at(fuzz::kMailMsg), f.at(fuzz::kMailMbr)});
  };
  Seed("fuzz_base", "sound", base(Build(0, nullptr)));
  Seed("fuzz_base", "shuffled", base(Build(1, nullptr)));
  // The loop seeds hold links that lead back into their own chain, giving the fuzzer a start on
  // readers that have to stop without ever meeting an end.
  Seed("fuzz_base", "bucket-loop",
       base(Build(0, [](bf::BbsBuilder& b) { b.MakeBucketLoop("MAIL", bf::KeyKind::kByNumber); })));
  Seed("fuzz_base", "list-loop",
       base(Build(1, [](bf::BbsBuilder& b) { b.MakeSubboardListLoop("MAIL"); })));
  Seed("fuzz_base", "free-loop",
       base(Build(0, [](bf::BbsBuilder& b) { b.MakeFreeChainLoop(bf::FileKind::kHdr, "MAIL"); })));
}

void TreeSeeds() {
  // Joins the files in the order fuzz_tree splits them. An installation without a .SQX gives an
  // empty second entry, which the target takes as no .SQX at all.
  auto tree = [](const std::map<std::string, std::string>& f, const std::string& tree_file,
                 const std::string& key) {
    auto sqx = f.find(kSqx);
    return fuzz::JoinInput({f.at(kSl2), sqx == f.end() ? "" : sqx->second, f.at(tree_file), key});
  };
  // The length is given because the key begins with a zero byte, at which a plain C string would
  // end: 6 is that byte plus the five letters of SYSOP. The target skips the first byte and
  // searches for SYSOP.
  Seed("fuzz_tree", "members", tree(Build(0, nullptr), fuzz::kMailMbr, std::string("\0SYSOP", 6)));
  // Only variant 2 asks the builder for an .SQX, and the leading 1 keeps it newer than the .SL2 in
  // the target.
  Seed("fuzz_tree", "with-index", tree(Build(2, nullptr), fuzz::kMailMbr, "\1MAIL"));
  Seed("fuzz_tree", "aliases", tree(Build(0, nullptr), kAlias, std::string("\0ALI", 4)));
  Seed("fuzz_tree", "tree-loop",
       tree(Build(0, [](bf::BbsBuilder& b) { b.MakeNameTreeLoop(bf::FileKind::kSubboardList); }),
            fuzz::kMailMbr, std::string("\0BULL", 5)));
}

void HostConfigSeeds() {
  auto f = Build(0, nullptr);
  // One leading byte, then the image of CONFIG.SL2. The byte is built by count and value, since a
  // literal holding just a zero byte would add nothing.
  Seed("fuzz_host_config", "config", std::string(1, '\0') + f[kConfig]);
  Seed("fuzz_host_config", "from-slbbs", std::string(1, '\2') + f[kConfig]);
  Seed("fuzz_host_config", "short", std::string(1, '\1') + f[kConfig].substr(0, 200));
  auto old = Build(0, [](bf::BbsBuilder& b) { b.SetConfigVersion(100); });
  Seed("fuzz_host_config", "old-version", std::string(1, '\0') + old[kConfig]);
}

void StoredMsgSeeds() {
  using msgstore::testing::Netmail;
  // The input is the message file itself, with no container and no leading byte.
  Seed("fuzz_stored_msg", "plain",
       Netmail("Alice Baker", "UUCP", "Hello").Line("To: bob@example.com").Line("Hi.").Encode());
  Seed("fuzz_stored_msg", "kludges",
       Netmail("SYSOP", "UUCP", "Points")
           .Kludge("INTL 1:1/31 2:250/7")
           .Kludge("TOPT 3")
           .Kludge("FMPT 12")
           .Kludge("MSGID: 2:250/7 12345678")
           .Line(std::string(300, 'w'))
           .Line("a b c d e f")
           .Encode());
  auto open = Netmail("X", "Y", "open end");
  // Without the terminator, the reading loops of the target have to stop at the end of the bytes.
  open.terminated = false;
  open.date_time = "31 Dec 99  23:59:59";
  open.message_stamp = 0xFFFFFFFFu;
  Seed("fuzz_stored_msg", "unterminated", open.Line("no end").Encode());
}

void ExportSeeds() {
  // Filled in by the callback, because the builder that knows the record positions is gone once
  // Build returns.
  int32_t plain_rec = 0, attached_rec = 0;
  int64_t plain_at = 0, attached_at = 0;
  auto f = Build(0, nullptr, [&](bf::BbsBuilder& b) {
    plain_rec = b.HeaderRecordOf("MAIL", 1);
    // Message 3 is the one that DescribeInstallation gives the attachment FILE.ZIP.
    attached_rec = b.HeaderRecordOf("MAIL", 3);
    plain_at = b.RecordOffset(bf::FileKind::kHdr, "MAIL", plain_rec);
    attached_at = b.RecordOffset(bf::FileKind::kHdr, "MAIL", attached_rec);
  });
  const std::string& hdr = f[fuzz::kMailHdr];
  exporter::ExporterConfig config = exporter::testing::SiteConfig();
  config.UuencodePath = "C:\\UU";
  // Encoded before the attachment settings are added, so the plain seed does not carry them.
  // Moving this line down would make both configurations equal.
  const std::string plain_cfg = exporter::testing::ConfigBytes(config);
  config.AttachEnabled = 1;
  config.OwnAddr = {2, 250, 7, 3};
  const std::string attach_cfg = exporter::testing::ConfigBytes(config);
  // The name in the begin line is the attach_name of message 3.
  const std::string uu = "begin 644 FILE.ZIP\n-871T86-H960@9FEL90T*\n`\nend\n";
  Seed("fuzz_export", "plain",
       fuzz::JoinInput({plain_cfg, hdr.substr(plain_at, 256), f[fuzz::kMailMsg], ""}));
  // Four entries in a fixed order: configuration, one header record, the text file and the
  // uuencoded output. The last is empty in the seeds without an attachment.
  Seed("fuzz_export", "attachment",
       fuzz::JoinInput({attach_cfg, hdr.substr(attached_at, 256), f[fuzz::kMailMsg], uu}));
  // The container stores each length, so cutting the configuration to 300 bytes does not shift the
  // entries after it.
  Seed("fuzz_export", "short-config",
       fuzz::JoinInput({plain_cfg.substr(0, 300), hdr.substr(plain_at, 256), f[fuzz::kMailMsg], ""}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus <corpus directory>\n");
    return 2;
  }
  // Has to come before the seed functions, which do not depend on each other's order.
  out_dir = argv[1];
  TextSeeds();
  BaseSeeds();
  TreeSeeds();
  HostConfigSeeds();
  StoredMsgSeeds();
  ExportSeeds();
  std::printf("make_corpus: %d seeds in %s\n", written, out_dir.c_str());
  return 0;
}
