#include "engine/dbi/session.h"

#include <algorithm>

#include "engine/dbi/alias.h"
#include "engine/format/status.h"
#include "platform/path.h"

namespace vexo::engine {

namespace {

[[noreturn]] void Fail(dbi::DbiResult status, const std::string& file, const std::string& detail) {
  throw EngineError(static_cast<Status>(status), file, detail);
}

bool IsAbsolute(const std::string& name) {
  return (!name.empty() && (name[0] == '\\' || name[0] == '/')) || (name.size() >= 2 && name[1] == ':');
}

bool IsDirectoryName(const std::string& name) {
  return name.find_first_of("\\/:") != std::string::npos;
}

}  // namespace

// ---- Database -----------------------------------------------------------------

Database::~Database() { CloseAll(); }

std::vector<Cursor*> Database::cursors() const {
  std::vector<Cursor*> out;
  for (const auto& c : cursors_) out.push_back(c.get());
  return out;
}

std::string Database::TableFileName(const std::string& table_name, const std::string& driver_type) const {
  if (table_name.empty()) Fail(dbi::kDbiInvalidParameter, name_, "No table name given");
  if (table_name.size() > dbi::DBIMAXTBLNAMELEN) {
    Fail(dbi::kDbiInvalidParameter, table_name, "Table name longer than 260 characters");
  }
  bool paradox = platform::EqualsIgnoreCase(driver_type, "PARADOX");
  if (!driver_type.empty() && !paradox) {
    Fail(dbi::kDbiUnknownTableType, table_name, "Table type " + driver_type + " is not supported");
  }
  std::string ext = platform::ExtractFileExt(table_name);
  std::string file = table_name;
  if (ext.empty()) {
    file += ".DB";
  } else if (!paradox && !platform::EqualsIgnoreCase(ext, ".db")) {
    Fail(dbi::kDbiUnknownTableType, table_name, "Unknown table type (extension " + ext + ")");
  }
  if (IsAbsolute(file) || directory_.empty()) return file;
  char last = directory_.back();
  return directory_ + (last == '\\' || last == '/' ? "" : "\\") + file;
}

TableCursor* Database::OpenTable(const std::string& table_name, const std::string& driver_type,
                                 bool exclusive) {
  TableCursor::Options options;
  options.name = table_name;
  std::string file = TableFileName(table_name, driver_type);
  options.host_path = platform::HostPath(file);
  options.exclusive = exclusive;
  options.passwords = session_->passwords();
  options.engine = session_->options();
  uint64_t id = session_->NewId();
  auto cursor = std::make_unique<TableCursor>(this, id, std::move(options));
  TableCursor* raw = cursor.get();
  cursors_.push_back(std::move(cursor));
  session_->cursor_ids_[id] = raw;
  return raw;
}

ListCursor* Database::OpenList(std::vector<std::string> records, size_t record_size) {
  uint64_t id = session_->NewId();
  auto cursor = std::make_unique<ListCursor>(this, id, std::move(records), record_size);
  ListCursor* raw = cursor.get();
  cursors_.push_back(std::move(cursor));
  session_->cursor_ids_[id] = raw;
  return raw;
}

void Database::CloseCursor(Cursor* cursor) {
  auto it = std::find_if(cursors_.begin(), cursors_.end(), [&](const auto& c) { return c.get() == cursor; });
  if (it == cursors_.end()) return;
  std::unique_ptr<Cursor> owned = std::move(*it);
  cursors_.erase(it);
  session_->cursor_ids_.erase(owned->id());
  if (owned->kind() == Cursor::Kind::Table) static_cast<TableCursor*>(owned.get())->Close();
}

void Database::CloseAll() {
  while (!cursors_.empty()) {
    try {
      CloseCursor(cursors_.back().get());
    } catch (...) {
      // Closing everything goes on; the failure has no one to go to.
    }
  }
}

// ---- Session ----------------------------------------------------------------------

Session& Session::Default() {
  // Never destroyed: cursors still open at exit are not written by a static
  // destructor that runs after the file layer is gone.
  static Session* session = new Session();
  return *session;
}

void Session::AddPassword(const std::string& password) {
  if (std::find(passwords_.begin(), passwords_.end(), password) == passwords_.end()) {
    passwords_.push_back(password);
  }
}

void Session::RemovePassword(const std::string& password) {
  passwords_.erase(std::remove(passwords_.begin(), passwords_.end(), password), passwords_.end());
}

Database* Session::OpenDatabase(const std::string& name) {
  std::string directory;
  // No name: the current directory.
  if (name.empty() || IsDirectoryName(name)) {
    directory = name;
  } else {
    directory = LookupAlias(name).Path();
  }
  databases_.push_back(std::unique_ptr<Database>(new Database(this, NewId(), name, directory)));
  return databases_.back().get();
}

void Session::CloseDatabase(Database* database) {
  auto it = std::find_if(databases_.begin(), databases_.end(), [&](const auto& d) { return d.get() == database; });
  if (it == databases_.end()) return;
  std::unique_ptr<Database> owned = std::move(*it);
  databases_.erase(it);
  // Write failures of its tables come out; the rest still close.
  std::exception_ptr first;
  while (!owned->cursors_.empty()) {
    try {
      owned->CloseCursor(owned->cursors_.back().get());
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  owned.reset();
  if (first) std::rethrow_exception(first);
}

std::vector<Database*> Session::databases() const {
  std::vector<Database*> out;
  for (const auto& d : databases_) out.push_back(d.get());
  return out;
}

Database* Session::FindDatabase(uint64_t id) const {
  for (const auto& d : databases_) {
    if (d->id() == id) return d.get();
  }
  return nullptr;
}

Cursor* Session::FindCursor(uint64_t id) const {
  auto it = cursor_ids_.find(id);
  return it == cursor_ids_.end() ? nullptr : it->second;
}

ListCursor* Session::OpenList(std::vector<std::string> records, size_t record_size) {
  uint64_t id = NewId();
  lists_.push_back(std::make_unique<ListCursor>(nullptr, id, std::move(records), record_size));
  cursor_ids_[id] = lists_.back().get();
  return static_cast<ListCursor*>(lists_.back().get());
}

void Session::CloseList(Cursor* cursor) {
  auto it = std::find_if(lists_.begin(), lists_.end(), [&](const auto& c) { return c.get() == cursor; });
  if (it == lists_.end()) return;
  cursor_ids_.erase(cursor->id());
  lists_.erase(it);
}

void Session::Reset() {
  while (!lists_.empty()) CloseList(lists_.back().get());
  while (!databases_.empty()) {
    try {
      CloseDatabase(databases_.back().get());
    } catch (...) {
      // Reset goes on whatever a table's write did.
    }
  }
  passwords_.clear();
}

}  // namespace vexo::engine
