#include "vcl/shellapi.h"

#include <errno.h>

#include <algorithm>
#include <climits>
#include <set>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/path.h"
#include "vcl/forms.h"

namespace vexo::vcl {
namespace {

platform::Env* shell_env = nullptr;

platform::Env* FileEnv() { return shell_env ? shell_env : platform::Env::Default(); }

bool IsSep(char c) { return c == '\\' || c == '/'; }

// The names of a block, up to its empty one.
std::vector<std::string> NamesOf(const char* block) {
  std::vector<std::string> names;
  if (block == nullptr) return names;
  while (*block != '\0') {
    names.emplace_back(block);
    block += names.back().size() + 1;
  }
  return names;
}

// A name found below a matched entry, in the form of the request's names:
// with the separator the name uses ("\" when it has none).
std::string BelowName(const std::string& name, const std::string& relative) {
  if (relative.empty()) return name;
  const size_t last = name.find_last_of("\\/");
  const char sep = last == std::string::npos ? '\\' : name[last];
  std::string out = name;
  if (out.empty() || !IsSep(out.back())) out += sep;
  for (char c : relative) out += c == '/' ? sep : c;
  return out;
}

// The Windows names leading to `name` below its root ("C:\a\b" gives "C:\a"
// and "C:\a\b"): the names a planted link could hide behind. The root,
// being configured, is not among them.
std::vector<std::string> PrefixesOf(const std::string& name) {
  size_t at = 0;
  if (name.size() >= 2 && name[1] == ':') at = 2;
  while (at < name.size() && IsSep(name[at])) ++at;
  std::vector<std::string> prefixes;
  while (at < name.size()) {
    size_t end = at;
    while (end < name.size() && !IsSep(name[end])) ++end;
    prefixes.push_back(name.substr(0, end));
    at = end;
    while (at < name.size() && IsSep(name[at])) ++at;
  }
  return prefixes;
}

class ShellRequest {
 public:
  explicit ShellRequest(SHFILEOPSTRUCTA& op) : op_(op), env_(FileEnv()), copy_(op.function == FO_COPY) {}

  int Run(const std::vector<std::string>& patterns) {
    std::vector<Match> matches = Expand(patterns);
    std::string destination;
    if (copy_ && !matches.empty()) destination = PrepareDestination(matches);
    if (!copy_ && !matches.empty() && !Flag(FOF_NOCONFIRMATION)) {
      // "Delete these files for good?" has nobody to answer it.
      op_.any_aborted = true;
      matches.clear();
    }
    if (!matches.empty()) Work(matches, destination);
    if (!lines_.empty()) {
      std::string text;
      for (const std::string& line : lines_) text += (text.empty() ? "" : "\r\n") + line;
      Application().MessageBox(text, TMsgDlgType::mtError, copy_ ? "Error Copying Files" : "Error Deleting Files");
      return kShellOpFailed;
    }
    return op_.any_aborted ? kShellOpAborted : kShellOpDone;
  }

 private:
  struct Match {
    std::string name;  // as the request would write it
    std::string host;
  };

  // Closes the progress window however the work ends.
  class Progress {
   public:
    Progress(bool shown, const std::string& title, int total) : shown_(shown) {
      if (shown_) Application().BeginFileProgress(title, total);
    }
    ~Progress() {
      if (shown_) Application().EndFileProgress();
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    bool shown() const { return shown_; }

   private:
    bool shown_;
  };

  bool Flag(uint16_t flag) const { return (op_.flags & flag) != 0; }

  void Fail(const std::string& name, const std::string& cause) {
    op_.failed_names.push_back(name);
    lines_.push_back(platform::ShownHostPath(name) + ": " + cause);
  }

  // A copy that could not be written: a full disk is the destination's
  // lack of room, said first; any other failure names the file written.
  void FailWriting(const std::string& name, const platform::FileFailure& f) {
    const std::string shown = platform::ShownHostPath(name);
    op_.failed_names.push_back(name);
    if (f.errnum == ENOSPC) {
      lines_.push_back("no room left on " + platform::ShownHostPath(destination_name_) + " (copying " + shown + ")");
    } else {
      lines_.push_back(shown + ": " + f.cause + " (writing " +
                       platform::ShownHostPath(BelowName(destination_name_, f.written)) + ")");
    }
  }

  // Every entry the patterns match, each once however many patterns name it.
  std::vector<Match> Expand(const std::vector<std::string>& patterns) {
    std::vector<Match> matches;
    std::set<std::string> seen;
    for (const std::string& pattern : patterns) {
      const std::string mask = platform::ExtractFileName(pattern);
      const std::string folder = pattern.substr(0, pattern.size() - mask.size());
      // As on Windows, "files only" holds back directories that a wildcard
      // matched, not one named outright.
      const bool wild = mask.find_first_of("*?") != std::string::npos;
      bool any = false;
      try {
        for (const platform::DirEntry& e : platform::FindFiles(pattern)) {
          if (Flag(FOF_FILESONLY) && wild && platform::KindOf(e.host_path) == platform::EntryKind::kDirectory) {
            continue;
          }
          any = true;
          if (seen.insert(e.host_path).second) matches.push_back({folder + e.name, e.host_path});
        }
      } catch (const platform::IoError& e) {
        Fail(pattern, e.cause());
        continue;
      }
      if (!any) Fail(pattern, "cannot find the file");
    }
    return matches;
  }

  // The destination directory's host path, made when missing and allowed.
  // When it cannot be had, every match fails (or, when the question to make
  // it went unanswered, the copy is aborted) and `matches` is emptied.
  std::string PrepareDestination(std::vector<Match>& matches) {
    const std::vector<std::string> to = NamesOf(op_.to);
    std::string cause;
    std::string host;
    if (to.empty()) {
      cause = "no destination was given";
    } else {
      destination_name_ = to.front();
      try {
        // Nothing is written through a link planted on the way there.
        for (const std::string& prefix : PrefixesOf(to.front())) {
          if (platform::KindOf(platform::HostPath(prefix)) == platform::EntryKind::kLink) {
            cause = "the destination " + prefix + " is a symbolic link: not followed";
            break;
          }
        }
        if (cause.empty()) {
          host = platform::HostPath(to.front());
          switch (platform::KindOf(host)) {
            case platform::EntryKind::kDirectory: break;
            case platform::EntryKind::kMissing:
              if (Flag(FOF_NOCONFIRMMKDIR) || Flag(FOF_NOCONFIRMATION)) {
                env_->CreateDirs(host);
              } else {
                op_.any_aborted = true;
                matches.clear();
              }
              break;
            default: cause = "the destination " + to.front() + " is not a directory"; break;
          }
        }
      } catch (const platform::IoError& e) {
        // The destination could not be made for lack of room there.
        if (e.errnum() == ENOSPC) {
          for (const Match& m : matches) FailWriting(m.name, {"", e.cause(), "", e.errnum()});
          matches.clear();
          return "";
        }
        cause = "the destination cannot be used: " + e.cause();
      }
    }
    if (!cause.empty()) {
      for (const Match& m : matches) Fail(m.name, cause);
      matches.clear();
    }
    return host;
  }

  void Work(const std::vector<Match>& matches, const std::string& destination) {
    const bool simple = Flag(FOF_SIMPLEPROGRESS) && !op_.progress_title.empty();
    uint64_t total = 0;
    const bool animate = !Flag(FOF_SILENT);
    if (animate) {
      for (const Match& m : matches) total += platform::CountFiles(m.host);
    }
    const std::string title = simple ? op_.progress_title : copy_ ? "Copying..." : "Deleting...";
    Progress progress(animate, title, static_cast<int>(std::min<uint64_t>(total, INT_MAX)));

    const platform::OnCollision on_collision = Flag(FOF_RENAMEONCOLLISION) ? platform::OnCollision::kRename
                                               : Flag(FOF_NOCONFIRMATION)  ? platform::OnCollision::kReplace
                                                                           : platform::OnCollision::kKeep;
    int done = 0;
    const auto advance = [&](const Match& m, const std::string& relative) {
      if (!progress.shown()) return false;
      const bool cancelled = Application().FileProgress(
          done, simple ? std::string() : platform::ShownHostPath(BelowName(m.name, relative)));
      ++done;
      return cancelled;
    };
    const auto report = [&](const Match& m, const platform::TreeOutcome& outcome) {
      for (const platform::FileFailure& f : outcome.failures) {
        if (f.written.empty()) {
          Fail(BelowName(m.name, f.relative), f.cause);
        } else {
          FailWriting(BelowName(m.name, f.relative), f);
        }
      }
      if (outcome.kept || outcome.stopped) op_.any_aborted = true;
      return outcome.stopped;
    };
    if (copy_) {
      // One operation: its copies are synced together once all are written.
      std::vector<std::string> sources;
      for (const Match& m : matches) sources.push_back(m.host);
      const std::vector<platform::TreeOutcome> outcomes = platform::CopyEntriesIntoDirectory(
          env_, sources, destination, on_collision,
          [&](size_t entry, const std::string& relative) { return advance(matches[entry], relative); });
      for (size_t i = 0; i < outcomes.size(); ++i) {
        if (report(matches[i], outcomes[i])) break;
      }
      return;
    }
    for (const Match& m : matches) {
      const platform::FileStep step = [&](const std::string& relative) { return advance(m, relative); };
      if (report(m, platform::RemoveEntry(env_, m.host, step))) break;
    }
  }

  SHFILEOPSTRUCTA& op_;
  platform::Env* env_;
  bool copy_;
  // The destination as the request names it.
  std::string destination_name_;
  std::vector<std::string> lines_;
};

}  // namespace

int SHFileOperationA(SHFILEOPSTRUCTA* request) {
  if (request == nullptr) return kShellOpBadRequest;
  request->any_aborted = false;
  request->failed_names.clear();
  if (request->function != FO_COPY && request->function != FO_DELETE) return kShellOpBadRequest;
  const std::vector<std::string> patterns = NamesOf(request->from);
  if (patterns.empty()) return kShellOpBadRequest;
  return ShellRequest(*request).Run(patterns);
}

void SetShellFileEnv(platform::Env* env) { shell_env = env; }

}  // namespace vexo::vcl
