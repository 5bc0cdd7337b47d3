#include "engine/files/file_io.h"

#include "engine/format/status.h"

namespace vexo::engine {

std::string ReadWholeFile(platform::Env* env, const std::string& path) {
  return WithIoErrors([&] { return platform::ReadFileToString(env, path); });
}

std::unique_ptr<platform::FileLock> LockTableFile(platform::Env* env, const std::string& path,
                                                  platform::FileLock::Mode mode) {
  auto lock = WithIoErrors([&] { return env->LockFile(path, mode); });
  if (!lock) throw EngineError(Status::Busy, path, "the table is in use by another program");
  return lock;
}

std::unique_ptr<platform::FileLock> CommitGroup(platform::FileGroup& group) {
  return WithIoErrors([&] { return group.Commit(); });
}

void CommitFiles(platform::Env* env, FileContents files) {
  if (files.empty()) return;
  platform::FileGroup group(env);
  for (auto& [path, data] : files) group.Put(path, std::move(data));
  CommitGroup(group);
}

}  // namespace vexo::engine
