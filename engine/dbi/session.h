// The engine's default session: the passwords it holds, the databases it
// has open and, in each database, the cursors open on it, in the order they
// were opened; lists that belong to no database are the session's own.
// Every object has an id that is never given out twice; the call surface's
// handles are these ids.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/dbi/cursor.h"
#include "engine/dbi/dbi.h"
#include "engine/files/options.h"

namespace vexo::engine {

class Session;

// A database: an alias's directory, or a directory named directly. It stays
// open, and its handle valid, until it is closed itself, whatever happens to
// the tables opened through it.
class Database {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  uint64_t id() const { return id_; }
  // The name it was opened by (alias or directory).
  const std::string& name() const { return name_; }
  // The directory of its tables, as the alias's PATH gives it.
  const std::string& directory() const { return directory_; }
  // Open cursors, in the order they were opened.
  std::vector<Cursor*> cursors() const;

  // The Windows-style name of a table's file: the directory, then the name,
  // with ".DB" added to a name without an extension. Throws EngineError for
  // a driver type other than Paradox, or an extension other than ".DB" when
  // no driver type is given.
  std::string TableFileName(const std::string& table_name, const std::string& driver_type) const;

  TableCursor* OpenTable(const std::string& table_name, const std::string& driver_type, bool exclusive);
  ListCursor* OpenList(std::vector<std::string> records, size_t record_size);
  // Closes the cursor (writing a table's changes) and forgets it. A failed
  // write is thrown after the cursor is gone.
  void CloseCursor(Cursor* cursor);

 private:
  friend class Session;
  Database(Session* session, uint64_t id, std::string name, std::string directory)
      : session_(session), id_(id), name_(std::move(name)), directory_(std::move(directory)) {}
  void CloseAll();

  Session* session_;
  uint64_t id_;
  std::string name_;
  std::string directory_;
  std::vector<std::unique_ptr<Cursor>> cursors_;
};

class Session {
 public:
  // The process's one session. It lives until the process ends.
  static Session& Default();

  uint64_t id() const { return id_; }

  // Passwords are kept once each, in the order they were added.
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  const std::vector<std::string>& passwords() const { return passwords_; }

  // Opens a database by alias (engine.cfg) or, for a name with "\", "/" or
  // ":", by directory; an empty name stands for the current directory.
  // Throws EngineError for an unknown alias.
  Database* OpenDatabase(const std::string& name);
  // Closes the database's cursors (see Database::CloseCursor) and the database.
  void CloseDatabase(Database* database);
  // Open databases, in the order they were opened.
  std::vector<Database*> databases() const;

  // The open object with that id, or nullptr.
  Database* FindDatabase(uint64_t id) const;
  Cursor* FindCursor(uint64_t id) const;

  // Lists that belong to no database (the aliases of the config file) are
  // the session's own; their cursor's database() is null.
  ListCursor* OpenList(std::vector<std::string> records, size_t record_size);
  void CloseList(Cursor* cursor);

  // The Env and sort memory every table of the session is opened with.
  const Options& options() const { return options_; }
  void SetOptions(const Options& options) { options_ = options; }

  // Closes every database and list and forgets every password.
  void Reset();

 private:
  friend class Database;
  Session() = default;
  uint64_t NewId() { return next_id_++; }

  uint64_t next_id_ = 1;
  uint64_t id_ = NewId();
  Options options_;
  std::vector<std::string> passwords_;
  std::vector<std::unique_ptr<Database>> databases_;
  std::vector<std::unique_ptr<Cursor>> lists_;
  std::map<uint64_t, Cursor*> cursor_ids_;
};

// Handles of the call surface.
inline dbi::hDBIObj HandleOf(uint64_t id) { return reinterpret_cast<dbi::hDBIObj>(static_cast<uintptr_t>(id)); }
inline uint64_t IdOf(dbi::hDBIObj handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }

}  // namespace vexo::engine
