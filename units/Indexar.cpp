#include "units/Indexar.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/dbi/alias.h"
#include "engine/files/table_files.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/path.h"
#include "platform/settings.h"
#include "platform/threads.h"
#include "units/IndexCatalogue.h"
#include "units/Main.h"
#include "units/RunReport.h"
#include "vcl/db.h"
#include "vcl/forms.h"
#include "vcl/sysutils.h"

namespace vexo::units {

namespace {

}  // namespace

bool IsNoDirectory(const std::string& directory) {
  if (directory.find_first_not_of("\\/") == std::string::npos) return true;
  // A relative name would be taken from wherever the program was started.
  const bool drive = directory.size() >= 3 && directory[1] == ':' && (directory[2] == '\\' || directory[2] == '/');
  if (!drive && directory[0] != '\\' && directory[0] != '/') return true;
  const std::string host = platform::NormalHostPath(platform::HostPath(directory));
  if (host.empty() || !platform::IsAbsoluteHostPath(host) || platform::IsHostRoot(host)) return true;
  if (directory.size() >= 2 && directory[1] == ':') {
    const std::string root = platform::DriveRoot(directory[0]);
    if (!root.empty() && platform::NormalHostPath(root) == host) return true;
  }
  try {
    return platform::Env::Default()->Info(host, /*follow_links=*/true).kind != platform::EntryKind::kDirectory;
  } catch (const platform::IoError&) {
    return true;
  }
}

namespace {

// "Orders.DB" -> "Orders".
std::string StemOf(const std::string& file_name) {
  const size_t dot = file_name.find_last_of('.');
  return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

// The index files of one catalogue table, whatever their letter case: .PX,
// .Xnn/.Ynn and .XGn/.YGn, and with `checks` its .VAL; nothing else.
bool IsSweptFileOf(const std::string& stem, const platform::DirEntry& entry, bool checks) {
  const std::string& name = entry.name;
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || !platform::EqualsIgnoreCase(name.substr(0, dot), stem)) return false;
  const engine::CompanionKind kind = engine::ParseCompanionExt(name.substr(dot + 1)).kind;
  if (kind == engine::CompanionKind::Checks) return checks;
  return kind != engine::CompanionKind::None && kind != engine::CompanionKind::Memo;
}

// The entries of `directory` named `stem`.*; none when it cannot be read.
std::vector<platform::DirEntry> FilesNamedLike(const std::string& directory, const std::string& stem) {
  try {
    return platform::FindFiles(directory + stem + ".*");
  } catch (const platform::IoError&) {
    return {};
  }
}

// A table step that failed leaves its table closed; a close that fails too
// adds nothing to the table's own box.
void CloseAfterFailure(vcl::TTable& table) {
  try {
    table.Close();
  } catch (const std::exception&) {
  }
}

bool FileExistsIn(const std::string& directory, const std::string& name) {
  return platform::Env::Default()->Exists(platform::HostPath(directory + name));
}

// The size of a file of the directory; 0 when it cannot be seen.
uint64_t FileSizeIn(const std::string& directory, const std::string& name) {
  try {
    return platform::Env::Default()->Info(platform::HostPath(directory + name), /*follow_links=*/true).size;
  } catch (const platform::IoError&) {
    return 0;
  }
}

// One table's step in a pass that works on several at once: begun on this
// thread (the table opened exclusively), its long part run on a thread of
// its own, and its outcome taken back here when the table's turn comes.
struct TableSlot {
  std::unique_ptr<vcl::TTable> table;  // the rebuild's own table object
  std::unique_ptr<vcl::TTableWork> work;
  std::exception_ptr failure;  // what beginning the step threw
  bool skipped = false;        // nothing to do for the entry
  bool had_files = false;      // the table had index files when its step began
  // Last, so that it goes first: the work's thread is waited for before the
  // work is ended and its table closed.
  platform::ThreadGroup thread;

  void Run(bool apart) {
    if (!work) return;
    vcl::TTableWork* w = work.get();
    // Without a thread to be had, the work runs here.
    if (!apart || thread.Start(1, [w](size_t) { w->Run(); }) == 0) w->Run();
  }
  // Throws what the step would have thrown, run in one go.
  void Finish() {
    (void)thread.Join();  // the work keeps its own faults
    if (failure) std::rethrow_exception(failure);
    if (work) {
      const std::unique_ptr<vcl::TTableWork> done = std::move(work);
      done->End();
    }
  }
};

// Which entries are large, and how many of those may be worked on at once.
struct LargeTables {
  std::function<bool(size_t)> is_large;
  size_t at_once = 0;  // 0: no limit of their own
};

// Gives `count` entries their steps, several tables worked on at once:
// `begin` starts entry i (its failure kept in the slot), `finish` takes its
// outcome, entry after entry in their order, so that the user sees what a
// pass over one table at a time shows. At most TablesAtOnce() entries are
// begun and not finished, of them at most `large.at_once` large ones; they
// all draw on the process's one memory budget. When `finish` throws, the
// entries begun after it are waited for and ended unreported: each table as
// it was or as its step made it.
void WorkSideBySide(size_t count, const LargeTables& large, const std::function<void(size_t, TableSlot&)>& begin,
                    const std::function<void(size_t, TableSlot&)>& finish) {
  const size_t at_once = std::max<size_t>(1, platform::TablesAtOnce());
  std::vector<std::unique_ptr<TableSlot>> slots(count);
  std::vector<bool> is_large(count, false);
  size_t begun = 0;
  size_t large_begun = 0;  // large entries begun and not finished
  for (size_t i = 0; i < count; ++i) {
    for (; begun < count && begun < i + at_once; ++begun) {
      if (large.at_once > 0 && at_once > 1) {
        is_large[begun] = large.is_large(begun);
        // The one being finished next is always begun.
        if (is_large[begun] && large_begun >= large.at_once && begun > i) break;
        large_begun += is_large[begun];
      }
      slots[begun] = std::make_unique<TableSlot>();
      try {
        begin(begun, *slots[begun]);
      } catch (...) {
        slots[begun]->failure = std::current_exception();
      }
      slots[begun]->Run(at_once > 1);
    }
    finish(i, *slots[i]);
    slots[i].reset();
    large_begun -= is_large[i];
  }
}
}  // namespace

namespace {

// The index files of one catalogue table in `directory`.
std::vector<std::string> IndexFileNamesOf(const std::string& directory, const TTableSpec& design) {
  std::vector<std::string> names;
  const std::string stem = StemOf(design.FileName);
  for (const auto& entry : FilesNamedLike(directory, stem)) {
    if (!entry.is_dir && IsSweptFileOf(stem, entry, /*checks=*/false)) names.push_back(directory + entry.name);
  }
  return names;
}

}  // namespace

std::vector<std::string> IndexFileNames(const std::string& directory, bool of_absent_tables_only) {
  std::vector<std::string> names;
  if (IsNoDirectory(directory)) return names;
  for (const TTableSpec& design : IndexCatalogue()) {
    const std::string stem = StemOf(design.FileName);
    if (of_absent_tables_only && FileExistsIn(directory, design.FileName)) continue;
    for (std::string& name : IndexFileNamesOf(directory, design)) names.push_back(std::move(name));
  }
  return names;
}

namespace {

// The sweep of DeleteIndexFiles; with `keep_present`, a table that is there
// keeps its index files (its table step replaces them) and loses only its
// check file, which it keeps too with `keep_checks`.
void SweepIndexFiles(const std::string& directory, bool keep_present, bool keep_checks = false) {
  if (IsNoDirectory(directory)) return;
  platform::Env* env = platform::Env::Default();
  for (const TTableSpec& design : IndexCatalogue()) {
    const std::string stem = StemOf(design.FileName);
    const std::vector<platform::DirEntry> found = FilesNamedLike(directory, stem);
    // A table another program holds is in use: its files are not deleted,
    // as a file in use cannot be on the original system; its own step then
    // reports it.
    std::unique_ptr<platform::FileLock> held;
    const std::string db = platform::HostPath(directory + design.FileName);
    const bool present = env->Exists(db);
    if (present) {
      try {
        held = env->LockFile(db, platform::FileLock::Mode::Exclusive);
      } catch (const platform::IoError&) {
      }
      if (!held) continue;
    }
    for (const auto& entry : found) {
      // Windows' search with attribute mask 16 skips hidden and system
      // files, and deleting a read-only file or a directory fails.
      if (entry.hidden || entry.system || entry.read_only || entry.is_dir) continue;
      if (!IsSweptFileOf(stem, entry, /*checks=*/true)) continue;
      if (present && keep_present && IsSweptFileOf(stem, entry, /*checks=*/false)) continue;
      if (present && keep_checks) continue;
      try {
        env->Remove(entry.host_path);
      } catch (const platform::IoError&) {
      }
    }
  }
}

}  // namespace

void DeleteIndexFiles(const std::string& directory) { SweepIndexFiles(directory, /*keep_present=*/false); }

void RebuildIndexes(bool keep_check_files) {
  vcl::Application().SetCursor(vcl::TCursor::crHourGlass);
  std::vector<vcl::TDataSet*> remembered;

  auto finish = [&] {
    for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) {
      vcl::TDataSet* dataset = *it;
      try {
        dataset->Open();
        dataset->Refresh();
      } catch (const vcl::EDatabaseError& e) {
        vcl::ShowMessage(e.Message() + " - " + dataset->Name());
      }
    }
    vcl::Application().SetCursor(vcl::TCursor::crDefault);
  };

  try {
    for (int d = vcl::Session->DatabaseCount() - 1; d >= 0; --d) {
      vcl::TDatabase* database = vcl::Session->Databases(d);
      while (database->DataSetCount() > 0) {
        vcl::TDataSet* dataset = database->DataSets(0);
        remembered.push_back(dataset);
        dataset->Close();
      }
    }

    fMain->pl->SetCaption("Making new indexes...");
    fMain->ProgressStep();

    // The directory as the run reads it, found on disk as the run finds it.
    // Without one there is nothing safe to sweep or rebuild: the pass fails.
    const std::string alias_directory = GetAliasPath(kAlias);
    const std::string as_written = AliasPathAsWritten(kAlias);
    if (IsNoDirectory(alias_directory)) {
      vcl::DatabaseError(std::string("The alias ") + kAlias + " in " + engine::AliasFilePath() +
                         " names no usable data directory (" + QuotedAliasPath(as_written) +
                         "): this pass deleted and rebuilt no index.");
    }
    const std::string directory = DataDirectoryOnDisk(alias_directory, as_written);
    SweepIndexFiles(directory, /*keep_present=*/true, keep_check_files);

    const std::span<const TTableSpec> catalogue = IndexCatalogue();
    const auto begin_step = [&](size_t i, TableSlot& slot) {
      const TTableSpec& design = catalogue[i];
      if (design.OnlyIfPresent && !FileExistsIn(directory, design.FileName)) {
        slot.skipped = true;
        return;
      }
      slot.had_files = !IndexFileNamesOf(directory, design).empty();
      slot.table = std::make_unique<vcl::TTable>(nullptr);
      slot.table->SetDatabaseName(kAlias);
      slot.table->SetExclusive(true);
      // Open exclusively; every index of the entry goes in one call, so
      // that a large table is read once for all of them. The new index
      // files and the removal of its old ones are one commit, so that a
      // table the step fails on (or a run stopped in it) keeps the index
      // files it had.
      slot.table->SetTableName(design.FileName);
      slot.table->Open();
      std::vector<vcl::TIndexToAdd> indexes;
      for (const TIndexSpec& index : design.IndexList())
        indexes.push_back({index.Name, index.Fields, vcl::TIndexOptions::FromByte(index.Options), ""});
      slot.work = slot.table->BeginReplaceIndexes(indexes);
    };
    const auto end_step = [&](size_t i, TableSlot& slot) {
      const TTableSpec& design = catalogue[i];
      if (!slot.skipped) {
        try {
          slot.Finish();
          slot.table->Close();
          ReportTableDone(design.FileName, "rebuild",
                          "rebuilt, " + std::to_string(design.IndexCount) + " index(es) made anew" +
                              (slot.had_files ? ", its old index files replaced" : ""));
        } catch (const std::exception& e) {
          if (vcl::IsSilent(e)) throw;
          if (slot.table) CloseAfterFailure(*slot.table);
          ReportTableFailed(design.FileName, "rebuild", e,
                            slot.had_files ? "It keeps the index files it had: none of them was deleted."
                                           : "It had no index file; the indexes made before the failure stay.",
                            directory + design.FileName);
          vcl::MessageDlg(design.FailMessage, vcl::TMsgDlgType::mtError);
        }
      }
      fMain->ProgressStep();
    };
    // A rebuild's memory is its sorts' and its tables', which the budget bounds.
    WorkSideBySide(catalogue.size(), LargeTables{}, begin_step, end_step);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

namespace {

constexpr TPackEntry kPackList[] = {
    {"Accounts.DB", true},    {"Allmakes.DB", true},  {"Appointment.DB", true}, {"Archhead.DB", true},
    {"ArchLine.DB", true},    {"ASLM.DB", false},     {"brand.DB", true},       {"Category.DB", true},
    {"Customer.DB", true},    {"Deadstck.DB", true},  {"Discount.DB", false},   {"Graphics.DB", false},
    {"Histhead.DB", true},    {"HistLine.DB", true},  {"InvHead.DB", true},     {"InvLine.DB", true},
    {"Jobhead.DB", true},     {"Jobline.DB", true},   {"ListRef.DB", true},     {"location.DB", true},
    {"Locator.DB", true},     {"Notes.DB", true},     {"Number.DB", true},      {"oneoffs.DB", true},
    {"Orders.DB", true},      {"Partnos.DB", true},   {"Payment.DB", true},     {"performance.DB", true},
    {"Previous.DB", true},    {"Profile.DB", true},   {"Reason.DB", false},     {"Reminder.DB", true},
    {"restore.DB", true},     {"SaleType.DB", true},  {"Sequence.DB", true},    {"Source.DB", true},
    {"Staff.DB", true},       {"Stkchk1.db", true},   {"Stkchk2.db", true},     {"Stock.DB", true},
    {"StockType.DB", true},   {"Supplier.DB", true},  {"System.DB", true},      {"Terms.DB", false},
    {"tracer.DB", true},      {"Tuned.DB", true},     {"Vat.DB", false},        {"Vehicles.DB", true},
};

}  // namespace

std::span<const TPackEntry> PackList() { return kPackList; }

std::string PackFailMessage(const std::string& file_name) {
  return "Tabela " + file_name + " est\xE1 com problemas!";
}

namespace {

// PackSingleTable as a work: the engine's restructure opens the table
// exclusively here and packs it when the work runs.
std::unique_ptr<vcl::TTableWork> BeginPackSingleTable(vcl::TTable& table) {
  if (!table.Active()) vcl::DatabaseError("Tabela \xE9 obrigada estar aberta / It is obligatory that the table is open");
  if (!table.Exclusive()) {
    vcl::DatabaseError("Tabela \xE9 obrigada estar em modo exclusivo / Table is forced to be in exclusive way");
  }
  dbi::CURProps props{};
  vcl::Check(dbi::DbiGetCursorProps(table.Handle(), &props));
  dbi::CRTblDesc desc{};
  dbi::hDBIObj database = nullptr;
  vcl::Check(dbi::DbiGetObjFromObj(table.Handle(), dbi::objDATABASE, &database));
  const std::string& name = table.TableName();
  name.copy(desc.szTblName, sizeof desc.szTblName - 1);
  const size_t type_length = strnlen(props.szTableType, sizeof props.szTableType);
  std::memcpy(desc.szTblType, props.szTableType, std::min(type_length, sizeof desc.szTblType - 1));
  desc.bPack = static_cast<dbi::BOOL16>(0xFFFF);
  // The engine rewrites the table's files: it must be closed first. The
  // alias's connection stays open, so the database handle stays good.
  table.Close();
  dbi::hDBIWork work = nullptr;
  vcl::Check(dbi::DbiBeginDoRestructure(database, 1, &desc, nullptr, nullptr, nullptr, 0, &work));
  return std::make_unique<vcl::TTableWork>(work);
}

}  // namespace

void PackSingleTable(vcl::TTable& table) {
  const std::unique_ptr<vcl::TTableWork> work = BeginPackSingleTable(table);
  work->Run();
  work->End();
}

void PackAllTables() {
  vcl::Application().SetCursor(vcl::TCursor::crHourGlass);
  std::unique_ptr<vcl::TTable> table;
  try {
    table = std::make_unique<vcl::TTable>(nullptr);
    table->SetDatabaseName(kAlias);
    table->SetExclusive(true);
    vcl::Application().ProcessMessages();
    // The report names a damaged table's file as the user knows it.
    std::string directory;
    try {
      directory = DataDirectoryOnDisk(GetAliasPath(kAlias));
    } catch (const std::exception&) {
      directory.clear();
    }
    const std::span<const TPackEntry> list = PackList();
    // The one table object is closed again before the next entry begins:
    // the engine's restructure holds each table while it is packed.
    const auto begin_step = [&](size_t i, TableSlot& slot) {
      table->SetTableName(list[i].FileName);
      try {
        table->Open();
        slot.work = BeginPackSingleTable(*table);
      } catch (...) {
        CloseAfterFailure(*table);
        throw;
      }
    };
    const auto end_step = [&](size_t i, TableSlot& slot) {
      const TPackEntry& entry = list[i];
      try {
        slot.Finish();
        ReportTableDone(entry.FileName, "pack", "packed");
      } catch (const std::exception& e) {
        if (vcl::IsSilent(e)) throw;
        ReportTableFailed(entry.FileName, "pack", e, "The table is as it was.", directory + entry.FileName);
        vcl::MessageDlg(PackFailMessage(entry.FileName), vcl::TMsgDlgType::mtError);
      }
      if (i == 0) fMain->pl->SetCaption("Packing data...");
      if (entry.Step) {
        fMain->ProgressStep();
      } else {
        vcl::Application().ProcessMessages();
      }
    };
    // A pack holds each record's blob fields, counted in the budget only
    // while there is room, so that its memory grows with its table: one
    // table too large to be held is packed at a time, the small ones beside
    // it (a second large one gained a sixth of the pass for a tenth more
    // memory at the peak).
    const uint64_t large_records = platform::SortBufferBytes() / 4;
    const LargeTables large{[&](size_t i) { return FileSizeIn(directory, list[i].FileName) > large_records; }, 1};
    WorkSideBySide(list.size(), large, begin_step, end_step);
  } catch (...) {
    table.reset();
    vcl::Application().SetCursor(vcl::TCursor::crDefault);
    throw;
  }
  table.reset();
  vcl::Application().SetCursor(vcl::TCursor::crDefault);
}

}  // namespace vexo::units
