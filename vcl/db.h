// The data-access classes: the default session, databases, tables and their
// fields, on top of the engine's call surface (engine/dbi/dbi.h), its one
// way into the engine.
//
// Texts are Windows-1252 on this side; the engine converts table names,
// field names and alpha values from and to each table's own code page.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <exception>
#include <vector>

#include "engine/dbi/dbi.h"
#include "engine/format/value.h"
#include "vcl/classes.h"
#include "vcl/sysutils.h"

namespace vexo::vcl {

// The day `year`-`month`-`day` at midnight.
TDateTime EncodeDate(int year, int month, int day);
// Today at midnight, in local time.
TDateTime Date();

// Raises EDBEngineError, with the engine's message, for a non-zero status.
void Check(dbi::DbiResult status);

// Raises EDatabaseError; a named component's name goes before the message.
[[noreturn]] void DatabaseError(const std::string& message, const TComponent* component = nullptr);

enum TFieldType {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD,
  ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic,
  ftFmtMemo, ftParadoxOle
};

enum TTableType { ttDefault, ttParadox, ttDBase, ttASCII };

enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

enum TIndexOption { ixPrimary, ixUnique, ixDescending, ixCaseInsensitive, ixExpression, ixNonMaintained };

// A set of index options; option n is bit n of the byte.
struct TIndexOptions {
  uint8_t bits = 0;
  TIndexOptions() = default;
  TIndexOptions(std::initializer_list<TIndexOption> options) {
    for (TIndexOption o : options) bits = static_cast<uint8_t>(bits | (1u << o));
  }
  static TIndexOptions FromByte(uint8_t b) {
    TIndexOptions o;
    o.bits = b;
    return o;
  }
  bool Contains(TIndexOption o) const { return (bits >> o) & 1u; }
};

// One index for TTable::AddIndexes, as AddIndex takes it.
struct TIndexToAdd {
  std::string Name;
  std::string Fields;
  TIndexOptions Options;
  std::string DescendingFields;
};

class TDataSet;
class TTable;
class TDatabase;
class TSession;

// The definition of one field of a table.
class TFieldDef : public TObject {
 public:
  std::string ClassName() const override { return "TFieldDef"; }
  std::string Name;        // Windows-1252
  TFieldType DataType = ftUnknown;
  int Size = 0;            // length of alpha and bytes fields, blob part, BCD places
  int FieldNo = 0;         // 1-based
  bool Required = false;
};

class TFieldDefs : public TObject {
 public:
  explicit TFieldDefs(TDataSet* dataset) : dataset_(dataset) {}
  std::string ClassName() const override { return "TFieldDefs"; }
  int Count() const { return static_cast<int>(items_.size()); }
  // Raises EListError-like EDatabaseError for an index out of range.
  TFieldDef* Items(int index) const;
  TFieldDef* operator[](int index) const { return Items(index); }
  // Reads the definitions from the table (opening it for the moment when
  // the dataset is closed).
  void Update();
  void Clear() { items_.clear(); }
  void Add(const TFieldDef& def);
  // Index of the definition of that name (letter case not counted), or -1.
  int IndexOf(std::string_view name) const;
  // The definition of that name; raises EDatabaseError "Field 'X' not found".
  TFieldDef* Find(std::string_view name) const;

 private:
  TDataSet* dataset_;
  std::vector<std::unique_ptr<TFieldDef>> items_;
};

// One field of an open dataset. Values are read from the current record
// (or the record being edited) and written into the record being edited.
class TField : public TObject {
 public:
  std::string ClassName() const override { return "TField"; }
  const std::string& FieldName() const { return name_; }
  TFieldType DataType() const { return type_; }
  int Size() const { return size_; }
  int FieldNo() const { return field_no_; }
  TDataSet* DataSet() const { return dataset_; }

  bool IsNull() const;
  std::string AsString() const;
  int32_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const;
  TDateTime AsDateTime() const;

  // Each raises EDatabaseError when the dataset is not being edited, or
  // "Cannot access field 'X' as type T" when the field cannot take the type.
  void SetAsString(const std::string& value);
  void SetAsInteger(int32_t value);
  void SetAsFloat(double value);
  void SetAsBoolean(bool value);
  void SetAsDateTime(TDateTime value);
  void Clear();

 private:
  friend class TDataSet;
  TField(TDataSet* dataset, std::string name, TFieldType type, int size, int field_no)
      : dataset_(dataset), name_(std::move(name)), type_(type), size_(size), field_no_(field_no) {}
  engine::Value Value() const;
  void SetValue(engine::Value value);
  [[noreturn]] void AccessError(const char* type_name) const;

  TDataSet* dataset_;
  std::string name_;
  TFieldType type_;
  int size_;
  int field_no_;
};

// A dataset: an engine cursor with a current record, its fields and the
// browse/edit states.
class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;
  std::string ClassName() const override { return "TDataSet"; }

  bool Active() const { return handle_ != nullptr; }
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }

  void First();
  void Last();
  // Moves on (posting an edited record first); at the last record it stays
  // there and Eof becomes true.
  void Next();
  void Prior();
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  bool IsEmpty() const;
  int RecordCount() const;

  // Edits the current record; on an empty dataset it starts a new record.
  void Edit();
  void Append();
  void Insert() { Append(); }
  void Post();
  void Cancel();
  void Delete();
  // Posts a pending edit and reads the current record again.
  void Refresh();
  // Posts an edited record, leaves a new untouched one, as moving does.
  void CheckBrowseMode();

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField* Fields(int index) const;
  // The field of that name, letter case not counted; raises EDatabaseError
  // "Field 'X' not found".
  TField* FieldByName(std::string_view name) const;
  // The same, or nullptr.
  TField* FindField(std::string_view name) const;
  TFieldDefs* FieldDefs() { return &field_defs_; }

  // The engine cursor while open, else null.
  dbi::hDBICur Handle() const { return handle_; }
  // The engine database of the open dataset, else null.
  dbi::hDBIDb DBHandle() const;

 protected:
  // Opens the engine cursor and says which database it belongs to.
  virtual dbi::hDBICur CreateHandle(TDatabase** database) = 0;
  // Raises "Cannot perform this operation on an open dataset" when active.
  void CheckInactive() const;
  void CheckActive() const;
  // Converts texts between Windows-1252 and the table's code page.
  std::string NativeToAnsi(const std::string& native) const;
  std::string AnsiToNative(const std::string& ansi) const;
  // Reads the field definitions of an open cursor.
  void ReadFieldDefs(dbi::hDBICur cursor);

 private:
  friend class TField;
  friend class TFieldDefs;
  friend class TDatabase;
  void CloseCursor();
  void CheckEditing() const;
  void Resync();
  void AfterMove(bool moved);

  dbi::hDBICur handle_ = nullptr;
  TDatabase* database_ = nullptr;
  void* language_driver_ = nullptr;
  TDataSetState state_ = dsInactive;
  bool modified_ = false;  // a field was set since the edit began
  bool eof_ = true;
  bool bof_ = true;
  std::vector<std::unique_ptr<TField>> fields_;
  TFieldDefs field_defs_{this};
};

// A table's work begun on this thread, its long part run on any one thread
// (Run), its outcome taken back on this thread (End). Dropped unended, it is
// ended with its outcome passed over.
class TTableWork {
 public:
  explicit TTableWork(dbi::hDBIWork work, std::exception_ptr refused = nullptr)
      : work_(work), refused_(std::move(refused)) {}
  TTableWork(const TTableWork&) = delete;
  TTableWork& operator=(const TTableWork&) = delete;
  ~TTableWork();

  void Run() { dbi::DbiRunWork(work_); }
  // Throws what the whole call would have thrown.
  void End();

 private:
  dbi::hDBIWork work_;
  std::exception_ptr refused_;
};

class TTable : public TDataSet {
 public:
  explicit TTable(TComponent* owner);
  ~TTable() override;
  std::string ClassName() const override { return "TTable"; }

  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& name);
  const std::string& TableName() const { return table_name_; }
  void SetTableName(const std::string& name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool exclusive);
  TTableType TableType() const { return table_type_; }
  void SetTableType(TTableType type);

  // Adds an index to the table: `fields` are field names separated by ";",
  // `descending_fields` those to sort descending when ixDescending is not
  // set. The engine builds it (DbiAddIndex).
  void AddIndex(const std::string& name, const std::string& fields, TIndexOptions options,
                const std::string& descending_fields = "");
  // AddIndex for each in turn, the table read once for a run of secondary
  // indexes; stops at the first that fails, those before it added.
  void AddIndexes(const std::vector<TIndexToAdd>& indexes);
  // Gives the open table exactly these indexes, made anew, its old index
  // files removed in the same commit: when one fails, every file stays as
  // it was. A table without index files gets them as AddIndexes gives them.
  void ReplaceIndexes(const std::vector<TIndexToAdd>& indexes);
  // ReplaceIndexes as a work: the table stays open and untouched here until
  // the work has ended. Throws what ReplaceIndexes throws before it builds.
  std::unique_ptr<TTableWork> BeginReplaceIndexes(const std::vector<TIndexToAdd>& indexes);

 protected:
  dbi::hDBICur CreateHandle(TDatabase** database) override;

 private:
  dbi::IDXDesc IndexDesc(const std::string& name, const std::string& fields, TIndexOptions options,
                         const std::string& descending_fields);
  std::vector<dbi::IDXDesc> IndexDescs(const std::vector<TIndexToAdd>& indexes, std::exception_ptr* refused);

 private:
  std::string database_name_;
  std::string table_name_;
  bool exclusive_ = false;
  TTableType table_type_ = ttDefault;
};

// A connection to an engine database (an alias or a directory). It stays
// connected, and its handle valid, when its datasets close.
class TDatabase : public TComponent {
 public:
  explicit TDatabase(TComponent* owner);
  ~TDatabase() override;
  std::string ClassName() const override { return "TDatabase"; }

  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& name);
  bool Connected() const { return handle_ != nullptr; }
  void SetConnected(bool connected);
  void Open() { SetConnected(true); }
  // Closes the open datasets, then the connection.
  void Close() { SetConnected(false); }
  dbi::hDBIDb Handle() const { return handle_; }
  // The directory of the tables (the alias's PATH), empty when closed.
  std::string Directory() const;
  // Made by the session for a table that named no database of its own.
  bool Temporary() const { return temporary_; }
  bool KeepConnection = true;

  // Open datasets, in the order they were opened.
  int DataSetCount() const { return static_cast<int>(datasets_.size()); }
  TDataSet* DataSets(int index) const;

 private:
  friend class TDataSet;
  friend class TSession;
  dbi::hDBIDb handle_ = nullptr;
  std::string database_name_;
  bool temporary_ = false;
  std::vector<TDataSet*> datasets_;
};

class TSession : public TComponent {
 public:
  explicit TSession(TComponent* owner);
  ~TSession() override;
  std::string ClassName() const override { return "TSession"; }

  // Passwords unlock encrypted tables when they are opened.
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  // The alias's parameters as NAME=VALUE lines, in their order; raises
  // EDBEngineError for an unknown alias.
  void GetAliasParams(const std::string& alias, TStringList* list) const;
  void GetAliasNames(TStringList* list) const;

  // Connected databases, in the order they connected.
  int DatabaseCount() const { return static_cast<int>(databases_.size()); }
  TDatabase* Databases(int index) const;
  // The connected database of that name (letter case not counted), or null.
  TDatabase* FindDatabase(const std::string& name) const;
  // That database, or a temporary one made and connected for the name.
  TDatabase* OpenDatabase(const std::string& name);
  // Lets go of a database got from OpenDatabase: a temporary one is closed
  // and freed unless connections are kept.
  void CloseDatabase(TDatabase* database);
  // Closes every database (and so every dataset); temporary ones are freed.
  void Close();
  bool KeepConnections = true;

 private:
  friend class TDatabase;
  std::vector<TDatabase*> databases_;
};

// The default session.
extern TSession* Session;

}  // namespace vexo::vcl
