#include "units/Indexar.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/dbi/alias.h"
#include "engine/files/table_files.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/path.h"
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

// The catalogue entry's table step: open exclusively, give it every index
// of its entry, close. A data-access error leaves it with the table closed.
// The new index files and the removal of its old ones are one commit, so
// that a table the step fails on (or a run stopped in it) keeps the index
// files it had; the indexes go in one call, so that a large table is read
// once for all of them.
void BuildTableIndexes(vcl::TTable& table, const TTableSpec& design) {
  table.SetTableName(design.FileName);
  table.Open();
  std::vector<vcl::TIndexToAdd> indexes;
  for (const TIndexSpec& index : design.IndexList())
    indexes.push_back({index.Name, index.Fields, vcl::TIndexOptions::FromByte(index.Options), ""});
  table.ReplaceIndexes(indexes);
  table.Close();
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
  std::unique_ptr<vcl::TTable> table;

  auto finish = [&] {
    table.reset();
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

    table = std::make_unique<vcl::TTable>(nullptr);
    table->SetDatabaseName(kAlias);
    table->SetExclusive(true);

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

    for (const TTableSpec& design : IndexCatalogue()) {
      if (!design.OnlyIfPresent || FileExistsIn(directory, design.FileName)) {
        const bool had_files = !IndexFileNamesOf(directory, design).empty();
        try {
          BuildTableIndexes(*table, design);
          ReportTableDone(design.FileName, "rebuild",
                          "rebuilt, " + std::to_string(design.IndexCount) + " index(es) made anew" +
                              (had_files ? ", its old index files replaced" : ""));
        } catch (const std::exception& e) {
          if (vcl::IsSilent(e)) throw;
          CloseAfterFailure(*table);
          ReportTableFailed(design.FileName, "rebuild", e,
                            had_files ? "It keeps the index files it had: none of them was deleted."
                                      : "It had no index file; the indexes made before the failure stay.",
                            directory + design.FileName);
          vcl::MessageDlg(design.FailMessage, vcl::TMsgDlgType::mtError);
        }
      }
      fMain->ProgressStep();
    }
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

void PackSingleTable(vcl::TTable& table) {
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
  vcl::Check(dbi::DbiDoRestructure(database, 1, &desc, nullptr, nullptr, nullptr, 0));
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
    bool first = true;
    for (const TPackEntry& entry : PackList()) {
      table->SetTableName(entry.FileName);
      try {
        table->Open();
        PackSingleTable(*table);
        table->Close();
        ReportTableDone(entry.FileName, "pack", "packed");
      } catch (const std::exception& e) {
        if (vcl::IsSilent(e)) throw;
        CloseAfterFailure(*table);
        ReportTableFailed(entry.FileName, "pack", e, "The table is as it was.", directory + entry.FileName);
        vcl::MessageDlg(PackFailMessage(entry.FileName), vcl::TMsgDlgType::mtError);
      }
      if (first) fMain->pl->SetCaption("Packing data...");
      first = false;
      if (entry.Step) {
        fMain->ProgressStep();
      } else {
        vcl::Application().ProcessMessages();
      }
    }
  } catch (...) {
    table.reset();
    vcl::Application().SetCursor(vcl::TCursor::crDefault);
    throw;
  }
  table.reset();
  vcl::Application().SetCursor(vcl::TCursor::crDefault);
}

}  // namespace vexo::units
