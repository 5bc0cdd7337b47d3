// The shell's file operation: copies or deletes, as one request, every file
// and directory that a list of names and wildcard patterns (Windows names)
// matches, shows its own progress window and reports every failure itself.
// The host has no such shell; this is the system's own, on platform/file_ops.
//
// The request, in short:
//  - copy: every match (a directory with everything below it) into the
//    destination directory, created when missing if the flags allow it;
//    a file of the same name is replaced, or with FOF_RENAMEONCOLLISION the
//    copy takes a free name ("Copy of X", "Copy (2) of X");
//  - delete: every match for good, a directory with its contents;
//  - a file of a Paradox table that another program holds is in use and
//    is neither copied nor deleted; links are never followed;
//  - the failures of one request go to the user in one error box, one line
//    "<name>: <cause>" each, and the request goes on with the other files.
// There is nobody to ask a question: whatever would need one (a deletion or
// a replacement without FOF_NOCONFIRMATION, a missing destination without
// FOF_NOCONFIRMMKDIR either) is answered No, and a No counts as an aborted
// operation, as a user's would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"

namespace vexo::vcl {

// What a request does.
inline constexpr unsigned FO_COPY = 2;
inline constexpr unsigned FO_DELETE = 3;

// How it does it.
inline constexpr uint16_t FOF_SILENT = 0x0004;             // no progress window
inline constexpr uint16_t FOF_RENAMEONCOLLISION = 0x0008;  // a copy onto a taken name takes a free one
inline constexpr uint16_t FOF_NOCONFIRMATION = 0x0010;     // every question answered yes
inline constexpr uint16_t FOF_FILESONLY = 0x0080;          // wildcards match files only
inline constexpr uint16_t FOF_SIMPLEPROGRESS = 0x0100;     // the progress window shows the title, no names
inline constexpr uint16_t FOF_NOCONFIRMMKDIR = 0x0200;     // a missing destination is made without asking

// One request to the shell.
struct SHFILEOPSTRUCTA {
  // The window any question would belong to; never one in this system.
  void* owner_window = nullptr;
  unsigned function = 0;  // FO_COPY or FO_DELETE
  // Name blocks: each name followed by a zero byte, one more zero byte after
  // the last. Sources may hold wildcards; of the destinations only the first
  // is used, as the directory the sources go into.
  const char* from = nullptr;
  const char* to = nullptr;
  uint16_t flags = 0;
  // Answer: some operation was aborted (the user cancelled the progress
  // window, or a question was answered No).
  bool any_aborted = false;
  // Old names to new ones for renamed copies; never asked for here.
  void* name_mappings = nullptr;
  // The progress window's title with FOF_SIMPLEPROGRESS; Windows-1252.
  std::string progress_title;
  // Answer: the names (Windows form, as the request saw them) of the files
  // and directories it could not copy or delete, in the order met; a pattern
  // that matched nothing stands under its own name.
  std::vector<std::string> failed_names;
};

// What SHFileOperationA returns.
inline constexpr int kShellOpDone = 0;        // every match handled
inline constexpr int kShellOpFailed = 1;      // some failed (reported to the user)
inline constexpr int kShellOpAborted = 2;     // none failed, but not all was done (any_aborted)
inline constexpr int kShellOpBadRequest = 3;  // no function, no names, or a null request

// Carries out the request; returns when it is finished. Never throws for a
// file that fails: that is reported and the request goes on.
int SHFileOperationA(SHFILEOPSTRUCTA* request);

// The file system the shell writes through; tests put a fault-injecting one
// in. nullptr gives back the real one.
void SetShellFileEnv(platform::Env* env);

}  // namespace vexo::vcl
