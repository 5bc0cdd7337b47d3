// Planning what adding or rebuilding indexes writes, and the entry points
// that commit it.
#include "engine/index/build.h"

#include <optional>

#include "engine/index/build_internal.h"

namespace vexo::engine {

using namespace build_impl;

namespace {

// The files of a table re-keyed on `nk` fields with every record in key
// order, its primary index and its secondary indexes.
void PlanKeyed(const Options& options, const Image& img, int nk, const std::string& px_path,
               const std::vector<Secondary>& secs, std::vector<std::pair<std::string, std::string>>* files,
               const FileSink& ahead = {}) {
  if (!img.held()) {
    // A table too large to hold is read as it lies; only records that must
    // move are worth holding whole.
    std::vector<std::string> first_keys;
    const Layout layout = CurrentLayout(img);
    if (Keyed(img) && img.info().key_field_count == nk && RecordsInKeyOrder(img, nk, layout.first, &first_keys)) {
      HandOn(ahead, files, px_path, BuildPrimaryFile(img, layout, nk, &first_keys));
      BuildSecondaryFilesTogether(options, img, layout, nk, secs, files, ahead);
      return;
    }
    PlanKeyed(options, LoadTable(options.env, img.path), nk, px_path, secs, files, ahead);
    return;
  }
  std::vector<uint32_t> order = SortedForPrimary(options, img, nk);
  if (Keyed(img) && img.info().key_field_count == nk && InFileOrder(order)) {
    // Already keyed so, every record in key order: the .DB stands as it
    // is and only its indexes are written, sparing a copy of the table.
    const Layout layout = CurrentLayout(img);
    HandOn(ahead, files, px_path, BuildPrimaryFile(img, layout, nk));
    BuildSecondaryFilesTogether(options, img, layout, nk, secs, files, ahead);
    return;
  }
  const Layout layout = PackedLayout(std::move(order), (img.header.block_size - kBlockHeader) / img.rs, img.path);
  files->emplace_back(img.path, BuildTableFile(img, layout, px::kKeyedTable, nk));
  // The new file is the layout's; index it as written.
  HandOn(ahead, files, px_path, BuildPrimaryFile(img, layout, nk));
  BuildSecondaryFilesTogether(options, img, layout, nk, secs, files, ahead);
}

// The files that adding `def` to the table in `img` writes.
FileContents PlanAddIndex(const Options& options, const Image& img, const IndexDef& def) {
  const std::string& db_path = img.path;
  const IndexFileSet set = FindIndexFiles(db_path, options.env);
  std::vector<std::pair<std::string, std::string>> files;
  if (def.primary) {
    CheckPrimary(img, def);
    // Every secondary index points at records by where they lie, so each
    // is rebuilt for the new order.
    const std::vector<Secondary> secs = ReadSecondaries(options.env, img, set);
    const std::string px_path = set.primary.empty() ? TableFiles(db_path).PathFor("PX") : set.primary;
    PlanKeyed(options, img, static_cast<int>(def.fields.size()), px_path, secs, &files);
  } else {
    CheckFields(img, def);
    CheckSecondaryLevel(img);
    std::vector<Secondary> secs = ReadSecondaries(options.env, img, set);
    CheckNewSecondary(img, def, secs);
    const Secondary slot = PlaceSecondary(img, def, secs);
    const int nk = Keyed(img) ? img.info().key_field_count : 0;
    if (nk > 0 && set.primary.empty()) {
      // A keyed table that lost its .PX keeps its key: the records go back
      // in key order with a new .PX, and every index points at them anew.
      secs.push_back(slot);
      PlanKeyed(options, img, nk, TableFiles(db_path).PathFor("PX"), secs, &files);
    } else {
      BuildSecondaryFiles(options, img, CurrentLayout(img), nk, slot, &files);
    }
  }
  return files;
}

// The files of every index of the table in `img`, made anew.
FileContents PlanRebuild(const Options& options, const Image& img) {
  const IndexFileSet set = FindIndexFiles(img.path, options.env);
  const std::vector<Secondary> secs = ReadSecondaries(options.env, img, set);
  std::vector<std::pair<std::string, std::string>> files;
  if (Keyed(img)) {
    // The key is the header's; a .PX that is gone is made again.
    const std::string px_path = set.primary.empty() ? TableFiles(img.path).PathFor("PX") : set.primary;
    PlanKeyed(options, img, img.info().key_field_count, px_path, secs, &files);
  } else {
    const Layout layout = CurrentLayout(img);
    BuildSecondaryFilesTogether(options, img, layout, 0, secs, &files);
  }
  return files;
}

// The files of a table whose indexes are `defs` alone, in order, made as
// if it had none: what lies beside it now is not read.
FileContents PlanIndexesAnew(const Options& options, const Image& img, const std::vector<IndexDef>& defs,
                             const FileSink& ahead) {
  size_t d = 0;
  int nk = Keyed(img) ? img.info().key_field_count : 0;
  if (!defs.empty() && defs[0].primary) {
    CheckPrimary(img, defs[0]);
    nk = static_cast<int>(defs[0].fields.size());
    d = 1;
  }
  std::vector<Secondary> secs;
  for (; d < defs.size(); ++d) {
    const IndexDef& def = defs[d];
    if (def.primary) {
      throw EngineError(Status::InvalidParameter, img.path, "a primary key can only be the first of the indexes");
    }
    CheckFields(img, def);
    CheckSecondaryLevel(img);
    CheckNewSecondary(img, def, secs);
    secs.push_back(PlaceSecondary(img, def, secs));
  }
  std::vector<std::pair<std::string, std::string>> files;
  if (nk > 0) {
    PlanKeyed(options, img, nk, TableFiles(img.path).PathFor("PX"), secs, &files, ahead);
  } else {
    BuildSecondaryFilesTogether(options, img, CurrentLayout(img), 0, secs, &files, ahead);
  }
  return files;
}

}  // namespace

SecondaryPlan AddSecondariesInTurn(const Options& options, const Image& img, const std::vector<IndexDef>& defs,
                                   const std::function<void(FileContents)>& commit) {
  SecondaryPlan plan;
  if (defs.empty()) return plan;
  const IndexFileSet set = FindIndexFiles(img.path, options.env);
  std::vector<Secondary> secs = ReadSecondaries(options.env, img, set);
  const int nk = Keyed(img) ? img.info().key_field_count : 0;
  // A primary key is planned with the indexes after it only where adding it
  // writes the .PX alone: a streamed table keyed so already, no secondary
  // index to rebuild, and (as the read shows) every record in key order.
  const bool primary_first = defs[0].primary;
  if (primary_first) {
    if (defs.size() < 2 || img.held() || nk == 0 || static_cast<size_t>(nk) != defs[0].fields.size() ||
        !set.secondary.empty() || !secs.empty()) {
      return plan;
    }
    try {
      CheckPrimary(img, defs[0]);
    } catch (const EngineError&) {
      return plan;
    }
  } else if (nk > 0 && set.primary.empty()) {
    // A keyed table without its .PX is put back in key order by the first
    // index added: that one goes alone.
    return plan;
  }
  std::vector<Secondary> slots;
  std::exception_ptr refused;
  for (size_t d = primary_first ? 1 : 0; d < defs.size(); ++d) {
    const IndexDef& def = defs[d];
    if (def.primary) break;
    try {
      CheckNewSecondary(img, def, secs);
      CheckSecondaryLevel(img);
      // Each takes its place beside those added before it, as it would
      // once they were written.
      slots.push_back(PlaceSecondary(img, def, secs));
      secs.push_back(slots.back());
    } catch (...) {
      refused = std::current_exception();
      break;
    }
  }
  if (slots.empty() && !primary_first) {
    plan.error = refused;
    return plan;
  }
  const Layout layout = CurrentLayout(img);
  std::optional<KeyOrderCheck> check;
  if (primary_first) check.emplace(img, nk, layout.first, true);
  bool unordered = false;
  SecondaryBuildHooks hooks;
  if (check) {
    hooks.each = [&](uint32_t i, const char* r) { check->Take(i, r); };
    hooks.read = [&] {
      // Records out of key order are put in order by the primary key alone,
      // and the indexes after it are made for the new order.
      if (!check->ordered) {
        unordered = true;
        return false;
      }
      const std::string px_path = set.primary.empty() ? TableFiles(img.path).PathFor("PX") : set.primary;
      commit({{px_path, BuildPrimaryFile(img, layout, nk, &check->first_keys)}});
      ++plan.added;
      return true;
    };
  }
  hooks.built = [&](size_t, SecondaryOutcome& b) {
    if (b.error) {
      plan.error = b.error;
      return false;
    }
    commit(std::move(b.files));
    ++plan.added;
    return true;
  };
  BuildSecondaryFilesApart(options, img, layout, nk, slots, hooks);
  if (unordered) return SecondaryPlan{};
  if (!plan.error && plan.added == slots.size() + (primary_first ? 1 : 0)) plan.error = refused;
  return plan;
}

FileContents FilesForAddIndex(const Options& options, const std::string& db_path, const IndexDef& def) {
  return PlanAddIndex(options, StreamTable(options.env, db_path), def);
}

FileContents FilesForRebuild(const Options& options, const std::string& db_path) {
  return PlanRebuild(options, StreamTable(options.env, db_path));
}

FileContents FilesForAddIndex(const Options& options, const Image& img, const IndexDef& def) {
  return PlanAddIndex(options, img, def);
}

FileContents FilesForRebuild(const Options& options, const Image& img) { return PlanRebuild(options, img); }

FileContents FilesForIndexesAnew(const Options& options, const Image& img, const std::vector<IndexDef>& defs,
                                 const FileSink& ahead) {
  return PlanIndexesAnew(options, img, defs, ahead);
}

void AddIndexToFile(const std::string& db_path, const IndexDef& def, const Options& options) {
  WithIoErrors([&] {
    RequireEnv(options.env, db_path);
    CommitFiles(options.env, db_path, FilesForAddIndex(options, db_path, def));
  });
}

void RebuildIndexFiles(const std::string& db_path, const Options& options) {
  WithIoErrors([&] {
    RequireEnv(options.env, db_path);
    CommitFiles(options.env, db_path, FilesForRebuild(options, db_path));
  });
}

}  // namespace vexo::engine
