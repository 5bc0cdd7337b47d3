#include "engine/table/indexing.h"

#include "engine/files/file_io.h"
#include "engine/index/build.h"
#include "engine/index/image.h"
#include "platform/commit.h"
#include "platform/text.h"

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
    table.RequireSound();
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
    table.RequireSound();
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

void ReplaceIndexes(Table& table, const std::vector<IndexDef>& defs, bool whole, const Options& options) {
  WithIoErrors([&] {
    table.RequireSound();
    platform::Env* env = RequireEnv(options.env, table.path());
    table.Flush();
    const IndexFileSet set = FindIndexFiles(table.path(), env);
    if (set.empty()) {
      AddIndexes(table, defs, options);
      return;
    }
    if (!whole) return;
    std::vector<std::string> old;
    if (!set.primary.empty()) old.push_back(set.primary);
    for (const auto& x : set.secondary) {
      old.push_back(x.x);
      if (!x.y.empty()) old.push_back(x.y);
    }
    for (const auto& y : set.stray_y) old.push_back(y);
    // Each new index file is written beside its target as soon as it is
    // made, so that none is held until the others are; the group that
    // commits them removes the old ones, or is dropped and takes them away.
    // A new file takes the old one's spelling: on a file system that does
    // not count letter case the two are one file, which must not go.
    const auto spelled = [&](std::string path) {
      for (const std::string& o : old) {
        if (platform::EqualsIgnoreCase(path, o)) path = o;
      }
      return path;
    };
    platform::FileGroup ahead(env);
    ahead.NewFilesLike(table.path());
    std::vector<std::string> made;
    const FileSink write_ahead = WriteAheadInto(&ahead);
    const FileSink sink = [&](std::string path, std::string data) {
      made.push_back(spelled(std::move(path)));
      write_ahead(made.back(), std::move(data));
    };
    const std::shared_ptr<const Image> snapshot = table.Snapshot();
    FileContents files = snapshot ? FilesForIndexesAnew(options, *snapshot, defs, sink)
                                  : FilesForIndexesAnew(options, StreamTable(env, table.path()), defs, sink);
    std::string image;
    bool rewrites = false;
    for (auto& [path, data] : files) path = spelled(std::move(path));
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].first != table.path()) continue;
      image = std::move(files[i].second);
      files.erase(files.begin() + static_cast<long>(i));
      rewrites = true;
      break;
    }
    for (const auto& f : files) made.push_back(f.first);
    std::vector<std::string> gone;
    for (const std::string& o : old) {
      bool replaced = false;
      for (const std::string& m : made) replaced = replaced || m == o;
      if (!replaced) gone.push_back(o);
    }
    const auto others = [&](platform::FileGroup* group) {
      group->TakeFrom(&ahead);
      for (auto& [path, data] : files) group->Put(path, std::move(data));
      for (const std::string& path : gone) group->Remove(path);
    };
    if (rewrites) {
      table.Replace(std::move(image), others);
      return;
    }
    platform::FileGroup group(env);
    group.NewFilesLike(table.path());
    others(&group);
    if (!group.empty()) CommitGroup(group);
  });
}

void RebuildIndexes(Table& table, const Options& options) {
  WithIoErrors([&] {
    table.RequireSound();
    RequireEnv(options.env, table.path());
    table.Flush();
    const std::shared_ptr<const Image> snapshot = table.Snapshot();
    CommitThrough(table, options,
                  snapshot ? FilesForRebuild(options, *snapshot) : FilesForRebuild(options, table.path()));
  });
}

}  // namespace vexo::engine
