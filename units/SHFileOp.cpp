#include "units/SHFileOp.h"

namespace vexo::units {

TShellFileOp::TShellFileOp(vcl::TComponent* owner)
    : vcl::TComponent(owner), file_list_(std::make_unique<vcl::TStringList>()) {
  file_list_->SetSorted(true);
  file_list_->SetDuplicates(vcl::TDuplicates::dupIgnore);
}

TShellFileOp::~TShellFileOp() = default;

void TShellFileOp::AddFile(const std::string& name) { file_list_->Add(name); }

bool TShellFileOp::CopyFiles(const std::string& destination) {
  destination_ = destination;
  return Execute(vcl::FO_COPY);
}

bool TShellFileOp::DeleteFiles() { return Execute(vcl::FO_DELETE); }

bool TShellFileOp::Execute(unsigned function) {
  failed_names_.clear();
  if (file_list_->Count() == 0) return false;
  const std::string from = BuildNameList(*file_list_);
  const std::string to = destination_ + std::string(2, '\0');
  // The blocks and the list go whatever the shell does, even when it throws.
  struct Release {
    TShellFileOp& op;
    ~Release() {
      op.request_.from = nullptr;
      op.request_.to = nullptr;
      op.file_list_->Clear();
    }
  } release{*this};

  request_.function = function;
  request_.from = from.c_str();
  request_.to = to.c_str();
  BuildFlags();
  vcl::SHFileOperationA(&request_);  // failures are the shell's to report
  failed_names_ = std::move(request_.failed_names);
  request_.failed_names.clear();
  return request_.any_aborted;
}

std::string TShellFileOp::BuildNameList(const vcl::TStringList& list) {
  std::string block;
  for (int i = 0; i < list.Count(); ++i) {
    block += list[i];
    block += '\0';
  }
  block += '\0';
  return block;
}

void TShellFileOp::BuildFlags() {
  request_.owner_window = nullptr;
  uint16_t flags = 0;
  if (files_only_) flags |= vcl::FOF_FILESONLY;
  if (no_confirmation_) flags |= vcl::FOF_NOCONFIRMATION;
  if (!animate_) flags |= vcl::FOF_SILENT;
  if (!progress_title_.empty()) {
    flags |= vcl::FOF_SIMPLEPROGRESS;
    request_.progress_title = progress_title_;
  }
  if (request_.function != vcl::FO_DELETE) {
    if (auto_make_dir_) flags |= vcl::FOF_NOCONFIRMMKDIR;
    if (rename_on_collision_) flags |= vcl::FOF_RENAMEONCOLLISION;
  }
  request_.flags = flags;
  request_.name_mappings = nullptr;
}

}  // namespace vexo::units
