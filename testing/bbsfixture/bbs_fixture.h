// A writer of complete Searchlight BBS installations for tests, the demo and
// benchmarks: CONFIG.SL2, NODES.SL2, CHAT.SL2, USER.SL2, ALIAS.SL2,
// SUBBOARD.SL2 (and FILEDIR.SL2) with their name trees, and per subboard the
// .HDR/.MSG/.MBR message base with every chain linked as the BBS links it.
//
// A test says what it wants in a few lines of intent ("a thread start with
// two replies", "a line across a block boundary"), calls Write(), and gets
// consistent files; the damage helpers then break one structure on disk.
//
// The builder is not the product: it writes with plain std I/O and reports
// its own mistakes of use (a duplicate name, a path too long for its field,
// a line its coder cannot represent) as a status with a message in error().
//
// Bytes whose meaning the BBS keeps to itself are not left zero: they hold
// FillerByte(kind, record, offset), so a reader that clobbers a byte it
// should carry unchanged is caught by comparing them (CheckInstallation
// does that for every file that carries kFixtureMark in its first word).
#ifndef VANTOR_TESTING_BBSFIXTURE_BBS_FIXTURE_H_
#define VANTOR_TESTING_BBSFIXTURE_BBS_FIXTURE_H_

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace vantor::bbsfixture {

// ---------------------------------------------------------------------------
// Text of a message.

// How one line is stored; the bits are those of the line's mode byte, plus
// one bit for the run coding, which needs no mode byte.
inline constexpr uint8_t kPlain = 0;        // as written, no mode byte
inline constexpr uint8_t kRuns = 1;         // 4+ equal characters: 1, count, char
inline constexpr uint8_t kSpaceMarks = 2;   // mode 2: "x " stored as x + 128
inline constexpr uint8_t kExpansion = 4;    // mode 4: table codes 3..31
inline constexpr uint8_t kRaw = 0x80;       // `stored` holds the bytes as is

struct TextLine {
  std::string text;          // the line as it decodes (without the CR)
  uint8_t coding = kPlain;   // kPlain, or an OR of kRuns/kSpaceMarks/kExpansion, or kRaw
  uint8_t mode_byte = 0;     // 0: computed from coding; else 2..6 written instead
                             // (3 for 2, 5 for 4: same steps, other byte)
  std::string stored;        // kRaw only: the stored bytes before the CR
};

TextLine Line(std::string text, uint8_t coding = kPlain);
TextLine RawLine(std::string stored);

// Encodes one line so that the BBS's decoding gives back line.text; false
// (with *why) when the coding cannot represent the text (a byte 1 or 13, a
// leading byte 2..6 without a mode byte, bytes of 128 and up with space
// marks, control bytes with expansion, more than 255 characters).
bool EncodeLine(const TextLine& line, std::string* stored, std::string* why);

// The BBS's decoding of one stored line (mode byte, space step, run step,
// expansion step), for the builder's own round-trip check and for tests.
// Decoded lines are cut at 255 characters; codes 0 to 2 are kept.
std::string DecodeStoredLine(const std::string& stored);

// The expansion table entry of a code 3..31 ("" for 0..2).
std::string ExpansionOf(uint8_t code);

// ---------------------------------------------------------------------------
// Records.

// MailKind 4: outbound Internet mail, the messages the exporter takes.
inline constexpr uint8_t kMailOutbound = 4;

struct MessageSpec {
  int32_t number = 0;        // MsgNumber; 0 = one above the previous message's
  int32_t thread_key = 0;    // ThreadKey; 0 = kAutoThreadKeyBase + 3 * number
  int32_t reply_to = 0;      // MsgNumber of the message answered, 0 = thread start
  uint8_t status = 0;        // Status byte of the live header (never 0xFF)
  std::string from = "SYSOP";
  std::string to = "SYSOP";
  std::string subject = "Test message";
  uint8_t mail_kind = 0;
  std::string attach_name;   // AttachName; empty = none
  bool attach_kept = false;  // AttachKept
  bool write_attachment = true;   // create AttachDir + attach_name on disk
  std::string attachment_content = "attached file\r\n";

  std::vector<TextLine> lines;
  bool final_cr = true;      // false: the last line has no CR (and is dropped by readers)
  int block_fill = 250;      // text bytes per block, 1..250 (small values split lines)
  // The chain of this message goes on into the whole chain of message
  // share_text_of (after this message's own lines, if any); every block of
  // that chain then has a reference count one higher.
  int32_t share_text_of = 0;
};
inline constexpr int32_t kAutoThreadKeyBase = 100000;

struct MemberSpec {
  std::string name;          // stored upper-cased, as the BBS keeps it
};

enum class SqxState {
  kNone,      // no .SQX: the reader builds the index
  kOlder,     // an .SQX one hour older than the .SL2
  kSameTime,  // same file time as the .SL2
  kNewer,     // one hour newer
};

struct SubboardSpec {
  std::string name;          // directory name, upper case, at most 8 characters
  // DOS directory of the base files, written into the directory record.
  // Empty: the home's "MSGS\" directory. A path without a drive or a
  // leading separator is taken relative to the BBS home.
  std::string dir;
  uint8_t index_byte = 0x21;
  uint32_t index_flags = 0x00010203;
  int16_t tally1 = 0, tally2 = 0, tally3 = 0;
  int stored_tally_flag = -1;   // -1: the correct flag; else this byte at 80
  bool write_base = true;       // false: a directory entry without base files
  bool write_msg = true;        // false: .HDR and .MBR only
  bool write_mbr = true;

  std::deque<MessageSpec> messages;   // in the order given; numbers ascending
  std::vector<MemberSpec> members;
  int free_header_records = 0;  // records spread among the live ones, on the free chain
  int free_text_blocks = 0;
  // Nonzero: the live header records are placed in a shuffled order (seeded),
  // so record numbers do not follow message numbers.
  uint32_t record_shuffle_seed = 0;

  MessageSpec& AddMessage(std::string from, std::string to,
                          std::string subject, std::vector<TextLine> lines);
  // A reply to message parent_number (its MsgNumber); placed in thread
  // order after the parent's last reply and that reply's own replies.
  MessageSpec& AddReply(int32_t parent_number, std::string from,
                        std::string to, std::string subject,
                        std::vector<TextLine> lines);
  void AddMember(std::string name);
};

struct ConfigSpec {
  int16_t NodeNumber = 1;
  int16_t NodeCount = 1;
  int16_t Version = 250;
  uint8_t delay_method = 0;
  std::string DataPath;       // empty: the home's "DATA\" directory; else as given
  std::string ChatPath;       // empty: CHAT.SL2 lives in the data directory
  std::string AttachDir;      // empty: the home's "FILES\ATTACH\" directory
  int node_records = -1;      // records in NODES.SL2; -1: NodeCount + 1
  bool write_nodes = true;
  bool write_chat = true;
};

// Where a file of the installation is.
enum class FileKind {
  kConfig, kNodes, kChat, kUser, kAlias, kSubboardList, kFileDirList,
  kSubboardSqx, kFileDirSqx, kHdr, kMsg, kMbr,
};

// The first word of every shared file the builder writes.
inline constexpr uint16_t kFixtureMark = 0xB7E5;

// The pattern byte of a carried-unchanged byte.
uint8_t FillerByte(FileKind kind, int32_t record, int32_t offset);

// The two keys of a message header.
enum class KeyKind { kByNumber = 0, kByThread = 1 };

// ---------------------------------------------------------------------------
// The builder.

class BbsBuilder {
 public:
  // root: the host directory that receives the installation (created if
  // missing). Host paths are the default.
  explicit BbsBuilder(std::string root);

  // The files hold host paths under root: BbsHome is "<root>/", DataPath
  // "<root>/DATA/" and so on. Every path must still fit its field (DataPath
  // 45 characters) and the 79 characters of a file name.
  void UseHostPaths();
  // The files hold DOS paths under drive: BbsHome "C:\SLBBS\" (dos_home),
  // DataPath "C:\SLBBS\DATA\"; the drive stands for root, through the
  // variable VANTOR_DRIVE_<drive> = root.
  void UseDrivePaths(char drive = 'C', std::string dos_home = "\\SLBBS\\");
  // File and directory names on disk in lower case instead of upper case.
  void UseLowerCaseNames(bool lower = true) { lower_case_ = lower; }
  // Bytes added to every shared file's DataStart (pattern-filled), to catch
  // readers that assume where the records begin.
  void SetExtraDataStart(int32_t bytes) { extra_data_start_ = bytes; }

  ConfigSpec& config() { return config_; }

  void AddUser(std::string name);                       // USER.SL2
  void AddAlias(std::string user_name, std::string alias);  // ALIAS.SL2
  SubboardSpec& AddSubboard(std::string name, std::string dir = "");
  SubboardSpec* FindSubboard(const std::string& name);
  void AddFileDirectory(std::string name, std::string dir = "");  // FILEDIR.SL2
  void SetSqx(SqxState subboards, SqxState filedirs = SqxState::kNone);

  // Writes everything. kOk, or a status with error() telling what was wrong.
  Status Write();
  const std::string& error() const { return error_; }

  // --- After Write(): where things are. ---
  std::string BbsHome() const;        // the value for BbsHome / VANTOR.CFG
  std::string DataPath() const;       // as written into CONFIG.SL2
  std::string AttachDir() const;      // as written into CONFIG.SL2
  // The environment the installation needs: VANTOR_DRIVE_<X> = root with
  // drive paths, nothing with host paths.
  std::vector<std::pair<std::string, std::string>> Environment() const;
  const std::string& root() const { return root_; }
  // Host path of a file (subboard names the base for kHdr/kMsg/kMbr).
  std::string HostPath(FileKind kind, const std::string& subboard = "") const;
  std::string HostDir(const std::string& dos_dir) const;  // DOS dir -> host dir
  std::string HostFile(const std::string& dos_path) const;  // DOS path -> host path
  // Record numbers as written: header record of a message, its text
  // blocks in chain order, the member record of a name, the directory
  // record of a subboard, the alias record of an alias.
  int32_t HeaderRecordOf(const std::string& subboard, int32_t number) const;
  std::vector<int32_t> TextBlocksOf(const std::string& subboard,
                                    int32_t number) const;
  int32_t MemberRecordOf(const std::string& subboard,
                         const std::string& name) const;
  int32_t SubboardRecordOf(const std::string& name) const;
  int32_t AliasRecordOf(const std::string& alias) const;
  // Byte offset of record n (from 1) in a written shared file.
  int64_t RecordOffset(FileKind kind, const std::string& subboard,
                       int32_t record) const;
  // Record numbers on the free chain of a written .HDR / .MSG, head first.
  std::vector<int32_t> FreeHeaderRecords(const std::string& subboard) const;
  std::vector<int32_t> FreeTextBlocks(const std::string& subboard) const;

  // --- Damage on disk, after Write(). Each returns kOk or a status. ---
  // Raw patches at a byte offset of a file.
  Status PatchBytes(FileKind kind, const std::string& subboard, int64_t offset,
                    const std::string& bytes);
  Status PatchI32(FileKind kind, const std::string& subboard, int64_t offset,
                  int32_t value);
  Status PatchU16(FileKind kind, const std::string& subboard, int64_t offset,
                  uint16_t value);
  Status PatchU8(FileKind kind, const std::string& subboard, int64_t offset,
                 uint8_t value);
  Status Truncate(FileKind kind, const std::string& subboard, int64_t size);

  // The last header of the longest bucket chain of that kind links back to
  // the chain's first header (a chain of one links to itself).
  Status MakeBucketLoop(const std::string& subboard, KeyKind kind);
  // The last text block of message number links back to its first block.
  Status MakeTextChainLoop(const std::string& subboard, int32_t number);
  // A leaf of the tree gets the root as its left and right child.
  // kind: kAlias, kSubboardList, kFileDirList, kUser or kMbr.
  Status MakeNameTreeLoop(FileKind kind, const std::string& subboard = "");
  // The last message of the subboard list gets the first as NextNumber.
  Status MakeSubboardListLoop(const std::string& subboard);
  // The free chain's last record links back to its head.
  Status MakeFreeChainLoop(FileKind kind, const std::string& subboard);
  // Field patches by name.
  Status SetRecordSize(FileKind kind, const std::string& subboard, uint16_t size);
  Status SetDataStart(FileKind kind, const std::string& subboard, int32_t start);
  Status SetFreeHead(FileKind kind, const std::string& subboard, int32_t head);
  Status SetTreeRoot(FileKind kind, const std::string& subboard, int32_t root);
  Status SetSubboardCount(int32_t count);   // SUBBOARD.SL2, i32 at 20
  Status SetBucketHead(const std::string& subboard, KeyKind kind,
                       int bucket, int32_t record);
  // A MessageHeader i32 field at offset (e.g. 9 NumberHashNext, 17
  // FirstTextBlock, 202 NextNumber) of message number.
  Status SetHeaderField(const std::string& subboard, int32_t number,
                        int offset, int32_t value);
  // A SubboardHeader i32 field at offset (83 MsgCount, 91 FirstMsg, 95 LastMsg).
  Status SetSubboardHeaderField(const std::string& subboard, int offset,
                                int32_t value);
  Status SetTextBlockNext(const std::string& subboard, int32_t block,
                          int32_t next);
  Status SetConfigVersion(int16_t version);
  Status SetConfigSize(int64_t size);   // truncates or lengthens CONFIG.SL2

 private:
  friend class Writer;
  Status Fail(Status code, std::string message);

  std::string root_;
  bool drive_paths_ = false;
  char drive_ = 'C';
  std::string dos_home_ = "\\SLBBS\\";
  bool lower_case_ = false;
  int32_t extra_data_start_ = 0;
  ConfigSpec config_;
  std::vector<std::string> users_;
  std::vector<std::pair<std::string, std::string>> aliases_;  // user, alias
  std::deque<SubboardSpec> subboards_;
  std::vector<std::pair<std::string, std::string>> file_dirs_;
  SqxState sqx_subboards_ = SqxState::kNone;
  SqxState sqx_filedirs_ = SqxState::kNone;
  std::string error_;

  // Filled by Write().
  std::map<std::string, std::map<int32_t, int32_t>> header_records_;
  std::map<std::string, std::map<int32_t, std::vector<int32_t>>> text_blocks_;
  std::map<std::string, std::map<std::string, int32_t>> member_records_;
  std::map<std::string, std::vector<int32_t>> free_headers_;
  std::map<std::string, std::vector<int32_t>> free_blocks_;
  std::map<std::string, int32_t> subboard_records_;
  std::map<std::string, int32_t> alias_records_;
  std::map<std::string, std::pair<int32_t, int32_t>> file_geometry_;  // path -> size, start
  bool written_ = false;
};

// ---------------------------------------------------------------------------
// A generated installation, as `mkbbs` writes it: "MAIL" with `messages`
// live messages of which `outbound` have MailKind 4 (with number gaps,
// replies, shared text, attachments, every line coding and MailKind, free
// records), other subboards with threads, users, aliases and file
// directories. The same seed gives the same files.
struct DemoSpec {
  int64_t messages = 100;
  int64_t outbound = 20;
  uint64_t seed = 1;
};
// Fills an empty builder; kInvalidFunction with *why for impossible counts.
Status FillDemoInstallation(BbsBuilder* builder, const DemoSpec& wanted,
                            std::string* why);

// ---------------------------------------------------------------------------
// The consistency checker.

struct CheckOptions {
  // Drive letters -> host directories; a drive not given here is looked up
  // in the environment (VANTOR_DRIVE_<X>).
  std::map<char, std::string> drives;
  // Compare carried bytes against FillerByte in files marked kFixtureMark.
  bool verify_filler = true;
  // Also require exactly `expect_live` messages in "MAIL" (-1: no demand).
  int64_t expect_live = -1;
};

struct CheckReport {
  std::vector<std::string> problems;   // one clear line each
  std::vector<std::string> notes;      // what was walked, for the summary
  bool ok() const { return problems.empty(); }
  std::string ToString() const;
};

// Walks every structure of the installation whose CONFIG.SL2 lies in the
// host directory home: the configuration, node files, user, alias and
// directory files with their trees, and the message base of every subboard
// (both hash chains, the subboard list, thread order, mailbox chains and
// member records, text chains and reference counts, the free chains).
// Every walk is bounded by the record count of its file; a loop is
// reported, not followed.
CheckReport CheckInstallation(const std::string& home,
                              const CheckOptions& options = {});

// Only the message base <dir><name>.HDR/.MSG/.MBR (host paths), with
// alias_file naming ALIAS.SL2 for mailbox owners found by alias ("" none).
CheckReport CheckMessageBase(const std::string& host_dir,
                             const std::string& name,
                             const std::string& alias_file,
                             const CheckOptions& options = {});

}  // namespace vantor::bbsfixture

#endif  // VANTOR_TESTING_BBSFIXTURE_BBS_FIXTURE_H_
