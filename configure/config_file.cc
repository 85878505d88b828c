#include "configure/config_file.h"

#include <cstdint>

#include "platform/env.h"
#include "platform/exit_actions.h"
#include "platform/path_map.h"
#include "util/names.h"

namespace vantor::configure {

namespace {

std::string FileOf(const std::string& path) {
  return path.empty() ? exporter::kExporterConfigFile : path;
}

std::string PrintableFile(const std::string& file) {
  return util::PrintableName(platform::NamePath(platform::CurrentEnv(), file));
}

std::string NameOf(const std::string& path) { return PrintableFile(FileOf(path)); }

bool IsReadOnlyFile(platform::Env* env, const std::string& name) {
  platform::DirSearch search;
  platform::DirEntry entry;
  return env->FindFirst(name, 0, &search, &entry) == kOk &&
         (entry.attributes & platform::kAttrReadOnly) != 0;
}

// WriteExporterConfig, telling which file a failure concerns: the
// temporary file while it is created and written, the configuration file
// after that.
Status WriteRecord(const exporter::ExporterConfig& config, const std::string& path,
                   std::string* failed_file) {
  platform::Env* env = platform::CurrentEnv();
  uint8_t record[exporter::kExporterConfigSize] = {};
  exporter::EncodeExporterConfig(config, record);
  const std::string file = FileOf(path);
  std::string dir, name;
  platform::SplitDosPath(file, &dir, &name);
  const std::string temp = dir + kTempConfigFile;
  *failed_file = file;

  // A rename would replace a read-only file without a word.
  if (IsReadOnlyFile(env, file)) return kAccessDenied;

  platform::Handle h = platform::kNoHandle;
  Status s = platform::CreateAtOwnName(env, temp, platform::kModeShared, &h);
  if (s != kOk) {
    *failed_file = temp;
    return s;
  }
  s = platform::WriteExact(env, h, record, sizeof record);
  if (s == kOk) s = env->Commit(h);
  const Status closed = env->Close(h);
  if (s == kOk) s = closed;
  if (s != kOk) {
    *failed_file = temp;
    env->Erase(temp);
    return s;
  }
  s = env->Rename(temp, file);
  if (s != kOk) {
    env->Erase(temp);
    return s;
  }
  // The record is complete and in place. A file system that cannot sync a
  // directory at all leaves the file's own flush as the durability there
  // is; a real I/O error means the new name may not survive a crash, and
  // the write is reported as failed, as the exporter's netmail write is.
  const Status synced = env->CommitDirectory(dir);
  return synced == kInvalidFunction ? kOk : synced;
}

}  // namespace

Status WriteExporterConfig(const exporter::ExporterConfig& config, const std::string& path) {
  std::string failed_file;
  return WriteRecord(config, path, &failed_file);
}

void SaveConfiguration(const exporter::ExporterConfig& config, const std::string& path) {
  std::string failed_file;
  const Status s = WriteRecord(config, path, &failed_file);
  if (s != kOk) platform::RunTimeError(s, "on file " + PrintableFile(failed_file));
  platform::CurrentEnv()->ConsoleWrite("Configuration Saved!\n");
}

std::string NotWrittenNote(const std::string& path) {
  return NameOf(path) + " was not written, and an old one is as it was";
}

}  // namespace vantor::configure
