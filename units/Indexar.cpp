#include "units/Indexar.h"

#include <memory>
#include <vector>

#include "engine/dbi/alias.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/path.h"
#include "units/IndexCatalogue.h"
#include "units/Main.h"
#include "vcl/db.h"
#include "vcl/forms.h"

namespace vexo::units {

namespace {

const char* const kIndexFileExts[] = {".px", ".x??", ".y??", ".val"};

// True when `directory` names no directory at all: empty, or separators only.
bool IsNoDirectory(const std::string& directory) {
  return directory.find_first_not_of("\\/") == std::string::npos;
}

bool FileExistsIn(const std::string& directory, const std::string& name) {
  return platform::Env::Default()->Exists(platform::HostPath(directory + name));
}

// The catalogue entry's table step: open exclusively, add every index in
// order, close. A data-access error leaves it with the table closed.
void BuildTableIndexes(vcl::TTable& table, const TTableSpec& spec) {
  table.SetTableName(spec.FileName);
  table.Open();
  for (const TIndexSpec& index : spec.IndexList())
    table.AddIndex(index.Name, index.Fields, vcl::TIndexOptions::FromByte(index.Options));
  table.Close();
}

}  // namespace

std::string ReadAliasPath(const std::string& alias) {
  auto params = std::make_unique<vcl::TStringList>();
  vcl::Session->GetAliasParams(alias, params.get());
  // An alias without parameters has no first line to read: the pass cannot
  // go on without its directory.
  if (params->Count() == 0) {
    vcl::DatabaseError("The alias " + alias + " in " + engine::AliasFilePath() + " has no parameters");
  }
  const std::string& first = params->Strings(0);
  std::string path;
  if (first.find("PATH") != std::string::npos) path = first.size() > 5 ? first.substr(5) : "";
  return path + "\\";
}

void DeleteIndexFiles(const std::string& directory) {
  if (IsNoDirectory(directory)) return;
  for (const char* ext : kIndexFileExts) {
    std::vector<platform::DirEntry> found;
    try {
      found = platform::FindFiles(directory + "*" + ext);
    } catch (const platform::IoError&) {
      continue;  // an unreadable directory: nothing to sweep
    }
    for (const auto& entry : found) {
      // Windows' search with attribute mask 16 skips hidden and system
      // files, and deleting a read-only file or a directory fails.
      if (entry.hidden || entry.system || entry.read_only || entry.is_dir) continue;
      try {
        platform::Env::Default()->Remove(entry.host_path);
      } catch (const platform::IoError&) {
      }
    }
  }
}

void RebuildIndexes() {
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

    const std::string directory = ReadAliasPath(kAlias);
    if (IsNoDirectory(directory)) {
      // Without a directory there is nothing safe to sweep or rebuild.
      vcl::MessageDlg(std::string("The alias ") + kAlias +
                          " names no data directory (its first parameter is not PATH): "
                          "no index was deleted or rebuilt.",
                      vcl::TMsgDlgType::mtError);
      finish();
      return;
    }
    DeleteIndexFiles(directory);

    for (const TTableSpec& spec : IndexCatalogue()) {
      if (!spec.OnlyIfPresent || FileExistsIn(directory, spec.FileName)) {
        try {
          BuildTableIndexes(*table, spec);
        } catch (const vcl::EDatabaseError&) {
          table->Close();
          vcl::MessageDlg(spec.FailMessage, vcl::TMsgDlgType::mtError);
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

}  // namespace vexo::units
