#include "engine/dbi/cursor.h"

#include <utility>

#include "engine/format/status.h"

namespace vexo::engine {

namespace {

[[noreturn]] void Fail(dbi::DbiResult status, const std::string& table, const std::string& detail) {
  throw EngineError(static_cast<Status>(status), table, detail);
}

}  // namespace

// ---- Cursor -----------------------------------------------------------------

void Cursor::SetToBegin() {
  where_ = Where::Begin;
  pos_ = 0;
  Moved();
}

void Cursor::SetToEnd() {
  where_ = Where::End;
  pos_ = RecordCount();
  Moved();
}

void Cursor::MoveTo(uint32_t pos) {
  if (pos >= RecordCount()) {
    SetToEnd();
    return;
  }
  where_ = Where::On;
  pos_ = pos;
  Moved();
}

bool Cursor::Next() {
  uint32_t count = RecordCount();
  uint32_t next = where_ == Where::Begin ? 0 : where_ == Where::On ? pos_ + 1 : count;
  if (next >= count) {
    SetToEnd();
    return false;
  }
  MoveTo(next);
  return true;
}

bool Cursor::Prior() {
  uint32_t count = RecordCount();
  if (where_ == Where::Begin || count == 0 || (where_ == Where::On && pos_ == 0)) {
    SetToBegin();
    return false;
  }
  MoveTo(where_ == Where::End ? count - 1 : pos_ - 1);
  return true;
}

// ---- ListCursor ---------------------------------------------------------------

const std::string* ListCursor::Current() const {
  if (!OnRecord() || position() >= records_.size()) return nullptr;
  return &records_[position()];
}

// ---- TableCursor ----------------------------------------------------------------

TableCursor::TableCursor(Database* database, uint64_t id, Options options)
    : Cursor(Kind::Table, database, id), options_(std::move(options)) {
  table_ = OpenStorage(options_.exclusive);
  writable_ = options_.exclusive;
}

TableCursor::~TableCursor() {
  try {
    Close();
  } catch (...) {
    // Closing through Database reports write failures; a destructor cannot.
  }
}

std::unique_ptr<Table> TableCursor::OpenStorage(bool exclusive) {
  OpenOptions open;
  open.engine = options_.engine;
  open.lock = true;
  open.lock_mode = exclusive ? platform::FileLock::Mode::Exclusive : platform::FileLock::Mode::Shared;
  // The password that opened the table before, then the session's, in order.
  std::vector<std::string> tries;
  if (!password_.empty()) tries.push_back(password_);
  tries.insert(tries.end(), options_.passwords.begin(), options_.passwords.end());
  if (tries.empty()) tries.push_back("");
  for (size_t i = 0; i < tries.size(); ++i) {
    open.password = tries[i];
    try {
      std::unique_ptr<Table> table = Table::Open(options_.host_path, open);
      password_ = tries[i];
      return table;
    } catch (const EngineError& e) {
      if (e.status() != Status::BadPassword || i + 1 == tries.size()) throw;
    }
  }
  Fail(static_cast<dbi::DbiResult>(Status::BadPassword), options_.name, "Invalid password given");
}

void TableCursor::CheckOpen() const {
  if (table_ == nullptr) Fail(dbi::kDbiInvalidHandle, options_.name, "Table is closed");
}

const TableInfo& TableCursor::info() const {
  CheckOpen();
  return table_->info();
}

Table& TableCursor::table() {
  CheckOpen();
  return *table_;
}

const Table& TableCursor::table() const {
  CheckOpen();
  return *table_;
}

uint32_t TableCursor::RecordCount() const { return table_ == nullptr ? 0 : table_->RecordCount(); }

void TableCursor::CheckField(int field_no) const {
  CheckOpen();
  if (field_no < 1 || static_cast<size_t>(field_no) > table_->info().fields.size()) {
    Fail(dbi::kDbiOutOfRange, options_.name, "Field number " + std::to_string(field_no) + " out of range");
  }
}

const Record& TableCursor::CurrentRecord() const {
  CheckOpen();
  if (!OnRecord()) Fail(dbi::kDbiNoCurrentRecord, options_.name, "No current record");
  if (current_ == nullptr) current_ = std::make_unique<Record>(table_->ReadRecord(position()));
  return *current_;
}

const Value& TableCursor::Field(int field_no) const {
  CheckField(field_no);
  const Record& record = state_ == State::Browse ? CurrentRecord() : buffer_;
  static const Value kNull;
  size_t i = static_cast<size_t>(field_no - 1);
  return i < record.size() ? record[i] : kNull;
}

void TableCursor::Edit() {
  CheckOpen();
  if (state_ != State::Browse) return;
  buffer_ = CurrentRecord();
  buffer_.resize(table_->info().fields.size());
  state_ = State::Edit;
}

void TableCursor::Insert() {
  CheckOpen();
  buffer_.assign(table_->info().fields.size(), Value::Null());
  state_ = State::Insert;
}

void TableCursor::SetField(int field_no, Value value) {
  CheckField(field_no);
  if (state_ == State::Browse) Fail(dbi::kDbiNotEditing, options_.name, "Record is not being edited");
  buffer_[static_cast<size_t>(field_no - 1)] = std::move(value);
}

void TableCursor::EnsureWritable() {
  if (writable_) return;
  // A shared open turns exclusive for its first change; between the two
  // opens the table is not ours, so it is read anew.
  table_.reset();
  try {
    table_ = OpenStorage(true);
  } catch (...) {
    try {
      table_ = OpenStorage(false);
    } catch (...) {
      // The cursor is left closed; its users see "Table is closed".
    }
    current_.reset();
    throw;
  }
  writable_ = true;
  current_.reset();
}

void TableCursor::Post() {
  CheckOpen();
  if (state_ == State::Browse) Fail(dbi::kDbiNotEditing, options_.name, "Record is not being edited");
  EnsureWritable();
  if (state_ == State::Edit) {
    if (!OnRecord()) Fail(dbi::kDbiNoCurrentRecord, options_.name, "No current record");
    table_->Update(position(), buffer_);
    dirty_ = true;
    state_ = State::Browse;
    MoveTo(position());
    return;
  }
  table_->Append(buffer_);
  dirty_ = true;
  state_ = State::Browse;
  // The new record comes last; a keyed table's records go back in key order
  // when they are written.
  buffer_.clear();
  MoveTo(table_->RecordCount() - 1);
}

void TableCursor::Cancel() {
  state_ = State::Browse;
  buffer_.clear();
}

void TableCursor::Delete() {
  CheckOpen();
  if (!OnRecord()) Fail(dbi::kDbiNoCurrentRecord, options_.name, "No current record");
  Cancel();
  EnsureWritable();
  uint32_t pos = position();
  table_->Delete(pos);
  dirty_ = true;
  MoveTo(pos);
}

void TableCursor::Close() {
  if (table_ == nullptr) return;
  Cancel();
  std::unique_ptr<Table> table = std::move(table_);
  current_.reset();
  if (dirty_) {
    dirty_ = false;
    table->Flush();
  }
}

const TableDescription& TableCursor::description() const {
  CheckOpen();
  if (description_ == nullptr) {
    auto d = std::make_unique<TableDescription>();
    ReadTableDescription(*this, d.get());
    description_ = std::move(d);
  }
  return *description_;
}

}  // namespace vexo::engine
