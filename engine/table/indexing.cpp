#include "engine/table/indexing.h"

#include "engine/files/file_io.h"
#include "engine/index/build.h"
#include "engine/index/image.h"

namespace vexo::engine {

namespace {

// Writes a plan through the open table: when it rewrites the .DB, the
// table takes the new file, and its lock with it.
void CommitThrough(Table& table, const Options& options, FileContents files) {
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].first != table.path()) continue;
    std::string image = std::move(files[i].second);
    files.erase(files.begin() + static_cast<long>(i));
    table.Rewrite(std::move(image), files);
    return;
  }
  CommitFiles(options.env, table.path(), std::move(files));
}

}  // namespace

void AddIndex(Table& table, const IndexDef& def, const Options& options) {
  WithIoErrors([&] {
    RequireEnv(options.env, table.path());
    table.Flush();
    // The open table's records serve every index added in turn; the file is
    // read again only when the table has nothing to give.
    const std::shared_ptr<const Image> snapshot = table.Snapshot();
    CommitThrough(table, options,
                  snapshot ? FilesForAddIndex(options, *snapshot, def) : FilesForAddIndex(options, table.path(), def));
  });
}

void AddIndexes(Table& table, const std::vector<IndexDef>& defs, const Options& options) {
  WithIoErrors([&] {
    RequireEnv(options.env, table.path());
    for (size_t i = 0; i < defs.size();) {
      table.Flush();
      const std::shared_ptr<const Image> snapshot = table.Snapshot();
      const std::vector<IndexDef> rest(defs.begin() + static_cast<long>(i), defs.end());
      // Written in turn, as added one by one: a failure leaves those before it.
      const auto commit = [&](FileContents files) { CommitFiles(options.env, table.path(), std::move(files)); };
      SecondaryPlan plan = snapshot
                               ? AddSecondariesInTurn(options, *snapshot, rest, commit)
                               : AddSecondariesInTurn(options, StreamTable(options.env, table.path()), rest, commit);
      if (plan.error) std::rethrow_exception(plan.error);
      if (plan.added == 0) {
        AddIndex(table, defs[i++], options);
        continue;
      }
      i += plan.added;
    }
  });
}

void RebuildIndexes(Table& table, const Options& options) {
  WithIoErrors([&] {
    RequireEnv(options.env, table.path());
    table.Flush();
    const std::shared_ptr<const Image> snapshot = table.Snapshot();
    CommitThrough(table, options,
                  snapshot ? FilesForRebuild(options, *snapshot) : FilesForRebuild(options, table.path()));
  });
}

}  // namespace vexo::engine
