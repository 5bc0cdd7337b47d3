#include "engine/files/table_checks.h"

#include "engine/files/file_io.h"
#include "engine/files/options.h"
#include "engine/files/table_files.h"
#include "engine/format/status.h"

namespace vexo::engine {

std::optional<TableChecks> ReadTableChecks(const std::string& db_path, platform::Env* env) {
  return WithIoErrors([&]() -> std::optional<TableChecks> {
    env = RequireEnv(env, db_path);
    TableChecks checks;
    checks.path = FindChecksFile(db_path, env);
    if (checks.path.empty()) return std::nullopt;
    const std::string bytes = ReadWholeFile(env, checks.path, val::kMaxValFileSize);
    checks.file = val::ParseValFile(bytes, checks.path);
    return checks;
  });
}

}  // namespace vexo::engine
