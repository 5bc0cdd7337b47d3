#include "engine/table/indexing.h"

#include "engine/files/file_io.h"
#include "engine/index/build.h"
#include "engine/index/image.h"

namespace vexo::engine {

namespace {

// Writes a plan through the open table: when it rewrites the .DB, the
// table takes the new file, and its lock with it.
void CommitThrough(Table& table, platform::Env* env, FileContents files) {
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].first != table.path()) continue;
    std::string image = std::move(files[i].second);
    files.erase(files.begin() + static_cast<long>(i));
    table.Rewrite(std::move(image), files);
    return;
  }
  CommitFiles(env, table.path(), std::move(files));
}

}  // namespace

void AddIndex(Table& table, const IndexDef& def, platform::Env* env) {
  WithIoErrors([&] {
    if (!env) env = platform::Env::Default();
    table.Flush();
    // The open table's records serve every index added in turn; the file is
    // read again only when the table has nothing to give.
    const std::shared_ptr<const Image> snapshot = table.Snapshot();
    CommitThrough(table, env, snapshot ? FilesForAddIndex(env, *snapshot, def) : FilesForAddIndex(env, table.path(), def));
  });
}

void AddIndexes(Table& table, const std::vector<IndexDef>& defs, platform::Env* env) {
  WithIoErrors([&] {
    if (!env) env = platform::Env::Default();
    for (size_t i = 0; i < defs.size();) {
      table.Flush();
      const std::shared_ptr<const Image> snapshot = table.Snapshot();
      const std::vector<IndexDef> rest(defs.begin() + static_cast<long>(i), defs.end());
      // Written in turn, as added one by one: a failure leaves those before it.
      const auto commit = [&](FileContents files) { CommitFiles(env, table.path(), std::move(files)); };
      SecondaryPlan plan = snapshot ? AddSecondariesInTurn(env, *snapshot, rest, commit)
                                    : AddSecondariesInTurn(env, StreamTable(env, table.path()), rest, commit);
      if (plan.error) std::rethrow_exception(plan.error);
      if (plan.added == 0) {
        AddIndex(table, defs[i++], env);
        continue;
      }
      i += plan.added;
    }
  });
}

void RebuildIndexes(Table& table, platform::Env* env) {
  WithIoErrors([&] {
    if (!env) env = platform::Env::Default();
    table.Flush();
    const std::shared_ptr<const Image> snapshot = table.Snapshot();
    CommitThrough(table, env, snapshot ? FilesForRebuild(env, *snapshot) : FilesForRebuild(env, table.path()));
  });
}

}  // namespace vexo::engine
