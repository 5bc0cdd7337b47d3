// Unit SHFileOp: TShellFileOp, the non-visual component that gathers names
// and wildcard patterns and hands them to the shell's file operation
// (vcl/shellapi.h) as one request: a copy into a directory or a deletion.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vcl/classes.h"
#include "vcl/shellapi.h"

namespace vexo::units {

class TShellFileOp : public vcl::TComponent {
 public:
  // A new component asks no questions, makes a missing destination, and
  // shows the shell's progress window: the settings this system uses.
  explicit TShellFileOp(vcl::TComponent* owner);
  ~TShellFileOp() override;
  std::string ClassName() const override { return "TShellFileOp"; }

  // Published properties.
  // Wildcards match files only, not directories.
  bool FilesOnly() const { return files_only_; }
  void SetFilesOnly(bool value) { files_only_ = value; }
  // The shell asks nothing and takes yes for every answer.
  bool NoConfirmation() const { return no_confirmation_; }
  void SetNoConfirmation(bool value) { no_confirmation_ = value; }
  // A copy makes a missing destination directory without asking.
  bool AutoMakeDir() const { return auto_make_dir_; }
  void SetAutoMakeDir(bool value) { auto_make_dir_ = value; }
  // A copy onto a taken name takes a free one instead of replacing.
  bool RenameOnCollision() const { return rename_on_collision_; }
  void SetRenameOnCollision(bool value) { rename_on_collision_ = value; }
  // The shell shows its progress window; off, it works silently.
  bool Animate() const { return animate_; }
  void SetAnimate(bool value) { animate_ = value; }
  // When not empty, the progress window shows this title and no file names.
  const std::string& ProgressTitle() const { return progress_title_; }
  void SetProgressTitle(const std::string& value) { progress_title_ = value; }

  // The pending names and patterns: sorted, letter case not counted, each
  // once. Owned by the component.
  vcl::TStringList* FileList() const { return file_list_.get(); }
  // The destination of the last copy.
  const std::string& Destination() const { return destination_; }

  // Adds a full file name or a wildcard pattern (dropped when already there).
  void AddFile(const std::string& name);
  // Copies every pending name into `destination`; true when some operation
  // was aborted. The list is empty afterwards.
  bool CopyFiles(const std::string& destination);
  // Deletes every pending name for good; true when some operation was
  // aborted. The list is empty afterwards.
  bool DeleteFiles();

  // The names (Windows form, as the request saw them) the last request could
  // not copy or delete; empty when all went well. The shell has told the
  // user already; this is for a caller that wants to know.
  const std::vector<std::string>& FailedNames() const { return failed_names_; }

 protected:
  // One shell request over the pending list with `function` (FO_COPY or
  // FO_DELETE); true when the shell says some operation was aborted, false
  // otherwise and when nothing was pending. Empties FileList in every case.
  bool Execute(unsigned function);
  // The name block handed to the shell: every entry in the list's order,
  // each followed by a zero byte, and one more zero byte after the last.
  static std::string BuildNameList(const vcl::TStringList& list);
  // Fills the request's owner window, flags, progress title and name
  // mappings from the properties and its function.
  void BuildFlags();
  // The request as last built.
  const vcl::SHFILEOPSTRUCTA& Request() const { return request_; }
  vcl::SHFILEOPSTRUCTA& Request() { return request_; }

 private:
  vcl::SHFILEOPSTRUCTA request_;
  bool files_only_ = false;
  bool no_confirmation_ = true;
  bool auto_make_dir_ = true;
  bool rename_on_collision_ = false;
  bool animate_ = true;
  std::string progress_title_;
  std::unique_ptr<vcl::TStringList> file_list_;
  std::string destination_;
  std::vector<std::string> failed_names_;
};

}  // namespace vexo::units
