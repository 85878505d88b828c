#include "msgstore/msg_store.h"

namespace vantor::msgstore {

MsgStore::~MsgStore() = default;

// Nothing calls the spare queries; a fixed answer is all they need.
bool MsgStore::SpareQuery1() { return false; }
bool MsgStore::SpareQuery2() { return false; }
bool MsgStore::SpareQuery3() { return false; }

// The caller supplies the leading ^A itself.
void MsgStore::AppendControlLine(const std::string& s) { AppendLine(s); }

void MsgStore::SpareSetting2(uint8_t) {}

int32_t MsgStore::GetAltNumber() { return GetMessageNumber(); }

}  // namespace vantor::msgstore
