// Engine cursors: a position in a sequence of records. A table cursor reads
// and changes one Paradox table; a list cursor walks records that the engine
// made up (the security list).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dbi/dbi.h"
#include "engine/table/table.h"
#include "engine/format/value.h"

namespace vexo::engine {

class Database;

class Cursor {
 public:
  enum class Kind { Table, List };
  virtual ~Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  Kind kind() const { return kind_; }
  uint64_t id() const { return id_; }
  // Null for a list of the session's own.
  Database* database() const { return database_; }

  virtual uint32_t RecordCount() const = 0;

  // A cursor stands before the first record, on one, or after the last.
  void SetToBegin();
  void SetToEnd();
  // Moves one record on; false, standing after the last, at the end.
  bool Next();
  // Moves one record back; false, standing before the first, at the start.
  bool Prior();
  bool OnRecord() const { return where_ == Where::On; }
  bool AtBegin() const { return where_ == Where::Begin; }
  bool AtEnd() const { return where_ == Where::End; }
  // The current record's 0-based number (valid when OnRecord()).
  uint32_t position() const { return pos_; }

 protected:
  Cursor(Kind kind, Database* database, uint64_t id) : kind_(kind), id_(id), database_(database) {}
  // Called after every move.
  virtual void Moved() {}
  void MoveTo(uint32_t pos);

 private:
  enum class Where { Begin, On, End };
  Kind kind_;
  uint64_t id_;
  Database* database_;
  Where where_ = Where::Begin;
  uint32_t pos_ = 0;
};

// Records of fixed size made by the engine.
class ListCursor : public Cursor {
 public:
  ListCursor(Database* database, uint64_t id, std::vector<std::string> records, size_t record_size)
      : Cursor(Kind::List, database, id), records_(std::move(records)), record_size_(record_size) {}
  uint32_t RecordCount() const override { return static_cast<uint32_t>(records_.size()); }
  size_t record_size() const { return record_size_; }
  // The current record's bytes; nullptr when not on a record.
  const std::string* Current() const;

 private:
  std::vector<std::string> records_;
  size_t record_size_;
};

// What a table carries besides its fields and records, in the engine's
// record layouts.
struct TableDescription {
  std::vector<dbi::IDXDesc> indexes;  // the primary index first
  std::vector<dbi::VCHKDesc> checks;
  std::vector<dbi::RINTDesc> constraints;
  std::vector<dbi::SECDesc> passwords;  // auxiliary passwords
};

// Reads the description of an open table from its companion files.
void ReadTableDescription(const class TableCursor& cursor, TableDescription* description);
// Its validity checks and referential integrity, from its .VAL.
void ReadChecksDescription(const class TableCursor& cursor, TableDescription* description);

// A cursor on one table. Opened shared, it reads under a shared lock; the
// first change (post or delete) trades that for an exclusive lock, which the
// cursor then keeps until it is closed, so a change fails with Busy while
// another user has the table open. Changes are kept in memory and written,
// atomically, when the cursor is closed.
class TableCursor : public Cursor {
 public:
  enum class State { Browse, Edit, Insert };

  struct Options {
    std::string name;       // the table's name as given (for messages and CURProps)
    std::string host_path;  // the .DB file
    bool exclusive = false;
    // Passwords to try, in order, on an encrypted table.
    std::vector<std::string> passwords;
    engine::Options engine;  // the Env and sort memory the table is opened with
  };

  // Opens the table. Throws EngineError: NotFound, Busy (another open or
  // process holds it in a conflicting way), BadPassword, Corrupt, Io.
  TableCursor(Database* database, uint64_t id, Options options);
  ~TableCursor() override;

  const std::string& name() const { return options_.name; }
  const std::string& host_path() const { return options_.host_path; }
  bool exclusive() const { return options_.exclusive; }
  const engine::Options& engine() const { return options_.engine; }
  const TableInfo& info() const;
  // The storage table (for the index and restructure modules).
  Table& table();
  const Table& table() const;
  bool is_open() const { return table_ != nullptr; }
  uint32_t RecordCount() const override;

  dbi::XLTMode xlt_mode() const { return xlt_mode_; }
  void set_xlt_mode(dbi::XLTMode mode) { xlt_mode_ = mode; }

  // Field values, numbered from 1: the edit buffer while editing, else the
  // current record. Throws EngineError (no current record, field number out
  // of range).
  const Value& Field(int field_no) const;
  State state() const { return state_; }
  // Starts changing the current record.
  void Edit();
  // Starts a new, blank record.
  void Insert();
  void SetField(int field_no, Value value);
  // Stores the edit buffer: the changed record stays current, a new one
  // becomes current.
  void Post();
  void Cancel();
  // Deletes the current record; the one after it becomes current.
  void Delete();
  // Drops an unposted edit, writes the changes and releases the table. A
  // failed write is thrown after the table has been released.
  void Close();

  const TableDescription& description() const;
  // Forgets the description, so that the next use reads it anew (after an
  // index or restructure module changed the companion files). After
  // engine::AddIndex or RebuildIndexes on table(), which leave the table on
  // the rewritten file with its lock, call this and SetToBegin(): the
  // records may have moved.
  void ForgetDescription() { description_.reset(); }

 protected:
  void Moved() override { current_.reset(); }

 private:
  void CheckOpen() const;
  void CheckField(int field_no) const;
  const Record& CurrentRecord() const;
  void EnsureWritable();
  std::unique_ptr<Table> OpenStorage(bool exclusive);

  Options options_;
  std::string password_;  // the one that opened the table
  std::unique_ptr<Table> table_;
  bool writable_ = false;
  bool dirty_ = false;
  dbi::XLTMode xlt_mode_ = dbi::xltFIELD;
  State state_ = State::Browse;
  Record buffer_;
  mutable std::unique_ptr<Record> current_;
  mutable std::unique_ptr<TableDescription> description_;
};

}  // namespace vexo::engine
