// Record sizes and field offsets of the BBS files, shared by the fixture's
// writer, its damage helpers and its checker.
#ifndef VANTOR_TESTING_BBSFIXTURE_FORMATS_H_
#define VANTOR_TESTING_BBSFIXTURE_FORMATS_H_

#include <cstdint>

namespace vantor::bbsfixture::fmt {

// SharedFileHeader, at offset 0 of every shared file.
inline constexpr int kFirstWord = 0;
inline constexpr int kRecordSize = 2;
inline constexpr int kDataStart = 4;
inline constexpr int kFreeHead = 8;
inline constexpr int kSharedHeaderSize = 12;
// A freed record: byte 0 is 0xFF, bytes 2-5 link to the previous FreeHead.
inline constexpr uint8_t kFreeStatus = 0xFF;
inline constexpr int kFreeLink = 2;

// Name trees: root at 12; SUBBOARD.SL2/FILEDIR.SL2 count at 20.
inline constexpr int kTreeRoot = 12;
inline constexpr int kTreeCount = 20;
inline constexpr int kLeftChild = 1;
inline constexpr int kRightChild = 5;

// CONFIG.SL2.
inline constexpr int kConfigSize = 6858;
inline constexpr int kNodeNumber = 57;
inline constexpr int kNodeCount = 59;
inline constexpr int kVersion = 61;
inline constexpr int kDataPath = 155;
inline constexpr int kDataPathCap = 45;
inline constexpr int kChatPath = 201;
inline constexpr int kChatPathCap = 85;
inline constexpr int kDelayMethod = 816;
inline constexpr int kAttachDir = 6209;
inline constexpr int kAttachDirCap = 79;
inline constexpr int kNodeRecordSize = 128;
inline constexpr int kChatRecordSize = 512;
inline constexpr int kBbsHomeCap = 60;
inline constexpr int kMaxFileName = 79;

// USER.SL2 (the fixture's own choice of size: only the tree is known).
inline constexpr int kUserRecordSize = 512;
inline constexpr int kUserDataStart = 512;
inline constexpr int kUserName = 17;
inline constexpr int kNameCap = 25;

// ALIAS.SL2: the AliasHeader fills 12..267.
inline constexpr int kAliasRecordSize = 128;
inline constexpr int kAliasDataStart = 268;
inline constexpr int kAliasUser = 17;
inline constexpr int kAliasName = 43;

// SUBBOARD.SL2 / FILEDIR.SL2 DirectoryRecord.
inline constexpr int kDirRecordSize = 160;
inline constexpr int kDirDataStart = 160;
inline constexpr int kDirName = 17;
inline constexpr int kDirNameCap = 8;
inline constexpr int kDirPath = 26;
inline constexpr int kDirPathCap = 81;
inline constexpr int kDirIndexByte = 108;
inline constexpr int kDirIndexFlags = 110;

// .SQX IndexEntry.
inline constexpr int kSqxEntrySize = 16;
inline constexpr int kSqxRecord = 0;
inline constexpr int kSqxName = 2;
inline constexpr int kSqxIndexByte = 11;
inline constexpr int kSqxIndexFlags = 12;

// .HDR.
inline constexpr int kHdrRecordSize = 256;
inline constexpr int kSubboardHeader = 12;
inline constexpr int kSubboardHeaderSize = 128;
inline constexpr int kBucketTables = 140;
inline constexpr int kBucketCount = 1024;
inline constexpr int kBucketTableSize = 4096;
inline constexpr int kHdrDataStart = 8332;

// SubboardHeader (offsets within the 128 bytes).
inline constexpr int kIndexByte = 0;
inline constexpr int kIndexFlags = 2;
inline constexpr int kTallyFlag = 80;
inline constexpr int kMsgCount = 83;
inline constexpr int kFirstMsg = 91;
inline constexpr int kLastMsg = 95;
inline constexpr int kTally1 = 99;
inline constexpr int kTally2 = 101;
inline constexpr int kTally3 = 103;
inline constexpr int kLastMsgHint = 114;

// MessageHeader.
inline constexpr int kStatus = 0;
inline constexpr int kMsgNumber = 1;
inline constexpr int kThreadKey = 5;
inline constexpr int kNumberHashNext = 9;
inline constexpr int kThreadHashNext = 13;
inline constexpr int kFirstTextBlock = 17;
inline constexpr int kFromName = 21;
inline constexpr int kToName = 51;
inline constexpr int kPersonCap = 29;
inline constexpr int kSubject = 81;
inline constexpr int kSubjectCap = 49;
inline constexpr int kReplyCount = 131;
inline constexpr int kMailKind = 176;
inline constexpr int kAttachName = 177;
inline constexpr int kAttachNameCap = 12;
inline constexpr int kAttachKept = 190;
inline constexpr int kPrevNumber = 198;
inline constexpr int kNextNumber = 202;
inline constexpr int kPrevInThread = 206;
inline constexpr int kNextInThread = 210;
inline constexpr int kThreadRoot = 214;
inline constexpr int kLastReply = 218;
inline constexpr int kReplyTo = 222;
inline constexpr int kPrevForRecipient = 226;
inline constexpr int kNextForRecipient = 230;
inline constexpr int kNextNumberHint = 236;
inline constexpr int kNextForRecipientHint = 240;

// .MSG TextBlock.
inline constexpr int kMsgRecordSize = 256;
inline constexpr int kMsgDataStart = 256;
inline constexpr int kRefCount = 0;
inline constexpr int kBlockText = 1;
inline constexpr int kBlockTextCap = 250;
inline constexpr int kBlockNext = 252;

// .MBR MemberRecord.
inline constexpr int kMbrRecordSize = 128;
inline constexpr int kMbrDataStart = 128;
inline constexpr int kMemberName = 17;
inline constexpr int kFirstMail = 53;
inline constexpr int kLastMail = 57;
inline constexpr int kLastMailHint = 61;

// Byte ranges [begin, end) of each record that hold no field the system
// knows; the checker compares them with the fixture's filler.
struct Gap {
  int begin;
  int end;
};
inline constexpr Gap kHeaderGaps[] = {{135, 176}, {191, 198}, {234, 236},
                                      {244, 256}};
inline constexpr Gap kSubboardHeaderGaps[] = {
    {1, 2}, {6, 80}, {81, 83}, {87, 91}, {105, 114}, {118, 128}};
// Bytes 65-68 of a member record are the tests' nodes' last-read pointer
// (bbs_node.h): a node changes them, so they are no filler.
inline constexpr Gap kMemberGaps[] = {{9, 17}, {43, 53}, {69, 128}};
inline constexpr Gap kAliasGaps[] = {{0, 1}, {9, 17}, {69, 128}};
inline constexpr Gap kDirGaps[] = {{0, 1}, {9, 17}, {109, 110}, {114, 160}};
inline constexpr Gap kUserGaps[] = {{9, 17}, {43, 512}};

}  // namespace vantor::bbsfixture::fmt

#endif  // VANTOR_TESTING_BBSFIXTURE_FORMATS_H_
