// Unit Restructure: a component that changes the structure of one table.
//
// Setting TableName loads the table's description (fields, validity checks,
// referential integrity, indexes, auxiliary passwords) as the engine's
// records, each list with a parallel list of operation codes. The editing
// operations change only that description; DoRestructure hands the whole of
// it to the engine in one restructure call and loads the result again.
// Positions are 1-based; 0 means not found.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/dbi/dbi.h"
#include "vcl/classes.h"
#include "vcl/db.h"

namespace vexo::units {

// Field types: the px values are Paradox types, the db values dBASE types.
enum TdBasePxFieldType : uint8_t {
  pxUnknown, pxAlpha, pxNumber, pxMoney, pxShort, pxLongInteger, pxBCD, pxDate, pxTime, pxTimestamp,
  pxMemo, pxFormattedMemo, pxGraphic, pxOLE, pxLogical, pxAutoincrement, pxBinary, pxBytes,
  dbCharacter, dbFloat, dbNumber, dbDate, dbMemo, dbLogical, dbOLE, dbBinary, dbLong, dbDateTime,
  dbDouble, dbAutoincrement, dbBytes, dbLock
};

enum TLookupType : uint8_t { ltCurrentField, ltAllCorresponding };
enum TLookupAccess : uint8_t { laFillNoHelp, laHelpAndFill };
enum TUpdateRule : uint8_t { urCascade, urRestrict };

// The engine's field type code of a field type (0 for pxUnknown), and back
// (the first type of that code; pxUnknown for a code of none).
uint16_t EngineFieldType(TdBasePxFieldType type);
TdBasePxFieldType PxFieldTypeOf(uint16_t code);

// The field that the field operations add or apply.
class TFieldDesc : public vcl::TPersistent {
 public:
  std::string ClassName() const override { return "TFieldDesc"; }
  // Copies all four properties from another TFieldDesc.
  void Assign(const vcl::TPersistent* source) override;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  TdBasePxFieldType FieldType() const { return field_type_; }
  void SetFieldType(TdBasePxFieldType type) { field_type_ = type; }
  // The first size unit (the length of an alpha field); for pxBCD the number
  // of decimal places.
  uint16_t Length() const { return length_; }
  void SetLength(uint16_t length) { length_ = length; }
  // The second size unit; not used for pxBCD.
  uint16_t Precision() const { return precision_; }
  void SetPrecision(uint16_t precision) { precision_ = precision; }

 private:
  std::string name_;
  TdBasePxFieldType field_type_ = pxUnknown;
  uint16_t length_ = 0;
  uint16_t precision_ = 0;
};

// The settings of one validity check.
class TValCheckDesc : public vcl::TPersistent {
 public:
  std::string ClassName() const override { return "TValCheckDesc"; }
  void Assign(const vcl::TPersistent* source) override;

  bool Required() const { return required_; }
  void SetRequired(bool required) { required_ = required; }
  const std::string& MinimumValue() const { return minimum_; }
  void SetMinimumValue(const std::string& value) { minimum_ = value; }
  const std::string& MaximumValue() const { return maximum_; }
  void SetMaximumValue(const std::string& value) { maximum_ = value; }
  const std::string& DefaultValue() const { return default_; }
  void SetDefaultValue(const std::string& value) { default_ = value; }
  const std::string& Picture() const { return picture_; }
  void SetPicture(const std::string& picture) { picture_ = picture; }
  const std::string& LookupDatabaseName() const { return lookup_database_; }
  void SetLookupDatabaseName(const std::string& name) { lookup_database_ = name; }
  const std::string& LookupTableName() const { return lookup_table_; }
  void SetLookupTableName(const std::string& name) { lookup_table_ = name; }
  TLookupType LookupType() const { return lookup_type_; }
  void SetLookupType(TLookupType type) { lookup_type_ = type; }
  TLookupAccess LookupAccess() const { return lookup_access_; }
  void SetLookupAccess(TLookupAccess access) { lookup_access_ = access; }

 private:
  bool required_ = false;
  std::string minimum_;
  std::string maximum_;
  std::string default_;
  std::string picture_;
  std::string lookup_database_;
  std::string lookup_table_;
  TLookupType lookup_type_ = ltCurrentField;
  TLookupAccess lookup_access_ = laHelpAndFill;
};

// The settings of one referential-integrity constraint. It owns the master
// table's dataset, whose database is always the component's.
class TRefIntDesc : public vcl::TPersistent {
 public:
  TRefIntDesc();
  ~TRefIntDesc() override;
  TRefIntDesc(const TRefIntDesc&) = delete;
  TRefIntDesc& operator=(const TRefIntDesc&) = delete;
  std::string ClassName() const override { return "TRefIntDesc"; }
  void Assign(const vcl::TPersistent* source) override;

  // Takes the component's DatabaseName when that is set.
  const std::string& MasterDatabaseName() const { return master_database_; }
  const std::string& MasterTableName() const { return master_table_name_; }
  // Also renames the master table's dataset.
  void SetMasterTableName(const std::string& name);
  TUpdateRule ModifyOperation() const { return modify_; }
  void SetModifyOperation(TUpdateRule rule) { modify_ = rule; }
  TUpdateRule DeleteOperation() const { return delete_; }
  void SetDeleteOperation(TUpdateRule rule) { delete_ = rule; }

  vcl::TTable* MasterTable() const { return master_.get(); }

 private:
  friend class TRestructure;
  void SetMasterDatabase(const std::string& name);

  std::string master_database_;
  std::string master_table_name_;
  TUpdateRule modify_ = urCascade;
  TUpdateRule delete_ = urRestrict;
  std::unique_ptr<vcl::TTable> master_;
};

// Told when a field operation is refused because the table cannot hold the
// field's type; nothing else is reported then.
using TFieldInappropriateEvent = std::function<void(vcl::TObject* Sender, TFieldDesc* AField)>;

// One list of the table description: a contiguous array of engine records
// with a parallel array of operation codes. No entries: no arrays (null).
template <class Rec>
struct TDescList {
  Rec* Items = nullptr;
  dbi::CROpType* Ops = nullptr;
  int32_t Count = 0;
};

class TRestructure : public vcl::TComponent {
 public:
  explicit TRestructure(vcl::TComponent* owner);
  ~TRestructure() override;
  std::string ClassName() const override { return "TRestructure"; }

  // ---- Properties --------------------------------------------------------
  // Field, ValCheck and RefInt are owned; setting one copies the given
  // descriptor into it (null is ignored).
  TFieldDesc* Field() const { return field_.get(); }
  void SetField(const TFieldDesc* value);
  TValCheckDesc* ValCheck() const { return val_check_.get(); }
  void SetValCheck(const TValCheckDesc* value);
  // Gives the working table and the master table the name; loads nothing.
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& name);
  // Gives the working table the name and loads its description (set
  // DatabaseName first). A table that cannot be opened raises
  // EDatabaseError "Table could not be opened", leaving no description.
  const std::string& TableName() const { return table_name_; }
  void SetTableName(const std::string& name);
  // Whether DoRestructure also packs the table.
  bool PackTable() const { return pack_table_; }
  void SetPackTable(bool pack) { pack_table_ = pack; }
  TRefIntDesc* RefInt() const { return ref_int_.get(); }
  void SetRefInt(const TRefIntDesc* value);
  // The primary key DoRestructure gives the table: its first N fields (0:
  // none). A load sets it to the key it finds. More than 16 raises
  // EDatabaseError.
  uint16_t PrimaryIndexFieldCount() const { return primary_index_field_count_; }
  void SetPrimaryIndexFieldCount(uint16_t count);
  TFieldInappropriateEvent OnFieldInappropriate;

  // ---- The loaded description, read only -----------------------------------
  // No field list: no description, and the field operations do nothing.
  bool Loaded() const { return fields_.Items != nullptr; }
  const TDescList<dbi::FLDDesc>& Fields() const { return fields_; }
  const TDescList<dbi::VCHKDesc>& ValChecks() const { return val_checks_; }
  const TDescList<dbi::RINTDesc>& RefInts() const { return ref_ints_; }
  const TDescList<dbi::IDXDesc>& Indexes() const { return indexes_; }
  const TDescList<dbi::SECDesc>& Passwords() const { return passwords_; }
  const std::string& TableType() const { return table_type_; }
  uint16_t TableLevel() const { return table_level_; }
  bool Protected() const { return protected_; }
  bool HasPrimaryIndex() const { return has_primary_index_; }
  // The working table, through which the engine's cursor is reached.
  vcl::TTable* Table() const { return table_; }

  // ---- Operations ------------------------------------------------------------
  // The engine type of `FieldType` into iFldType (iSubType 0).
  virtual void SetDescFieldType(dbi::FLDDesc& Desc, TdBasePxFieldType FieldType);
  // Whether the loaded table's type and level can hold Field's type.
  virtual bool IsFieldAppropriate();
  // The position of the first field named `Name`, letter case not counted.
  virtual int32_t FieldIndex(const std::string& Name);
  // Appends Field as a new last field (crADD); with WithValCheck also a
  // validity check for it from ValCheck.
  virtual void AddField(bool WithValCheck);
  // Inserts Field so that it becomes field `Pos` (1 to count + 1).
  virtual void InsertField(int32_t Pos, bool WithValCheck);
  // Moves field `OldPos` so that it becomes field `NewPos`.
  virtual void MoveField(int32_t OldPos, int32_t NewPos);
  // Removes field `Pos`; its validity check then names field 0.
  virtual void DeleteField(int32_t Pos);
  // Gives field `Pos` the name, type and sizes of Field (crMODIFY).
  virtual void ModifyField(int32_t Pos, bool WithValCheck);
  // A validity check for the field from ValCheck (a change when it has one).
  virtual void AddValCheck(const std::string& FieldName);
  // The field's check set from ValCheck; added, changed or emptied.
  virtual void ModifyValCheck(const std::string& FieldName);
  // Empties the field's check; DoRestructure removes it.
  virtual void DeleteValCheck(const std::string& FieldName);
  // A constraint named `RefIntName`: this table's index `IndexName`
  // references RefInt's master table's primary key.
  virtual void AddRefInt(const std::string& RefIntName, const std::string& IndexName);
  // Marks the constraint of that name (letter case not counted) for
  // dropping; raises EDatabaseError "Referential integrity not found!".
  virtual void DeleteRefInt(const std::string& RefIntName);

  // The type of the field named exactly `Name` (letter case counts).
  TdBasePxFieldType FieldPxType(const std::string& Name) const;
  // The second size unit of the field named exactly `Name`; 0 when missing.
  uint16_t FieldScale(const std::string& Name) const;
  // Applies the description to the table in one engine call (packing it
  // when PackTable says so), then loads it again; validity checks that come
  // back empty are dropped by a further call. The working table is left in
  // exclusive mode and in the open state it had.
  void DoRestructure();

  // A value text as a validity check holds it: `Buffer` (zero-filled first)
  // in the engine's binary form for `FieldType`; the value code is returned
  // (0 none, 1 a value, 2 today, 3 now). Raises EConvertError for a text
  // that is not of the type, EDatabaseError for one longer than the buffer.
  uint16_t EncodeValCheckValue(const std::string& Text, TdBasePxFieldType FieldType, dbi::DBIVCHK& Buffer,
                               uint16_t Scale);
  // Whether ValCheck holds anything the field can carry, on a Paradox table.
  bool ValCheckApplies(const std::string& FieldName);
  // The field exists and a validity check names it.
  bool HasValCheck(const std::string& FieldName);
  // The first validity check naming the field; 0 when none.
  int32_t ValCheckIndex(const std::string& FieldName);
  // The first constraint of that name, letter case not counted; 0 when none.
  int32_t RefIntIndex(const std::string& RefIntName) const;

 protected:
  // Reads the description of the working table (opening it for the while).
  void LoadDescription();
  // Releases the description's arrays.
  void FreeDescription();
  // Between the table's own character set and ANSI, with the language
  // driver of the working table's open cursor; same length.
  std::string NativeToAnsiText(const std::string& Text);
  std::string AnsiToNativeText(const std::string& Text);
  // PrimaryIndexFieldCount applied to the index list.
  void PreparePrimaryIndex();

 private:
  void ApplyDescription();
  bool CheckFieldOperation();
  void CheckFieldName() const;
  dbi::FLDDesc NewFieldDesc();
  dbi::VCHKDesc FilledValCheck(const std::string& FieldName);
  void ConvertInPlace(char* field, size_t size, bool to_ansi);
  void RenumberValChecks(const std::function<uint16_t(uint16_t)>& renumber);

  std::unique_ptr<TFieldDesc> field_;
  std::unique_ptr<TValCheckDesc> val_check_;
  std::unique_ptr<TRefIntDesc> ref_int_;
  vcl::TTable* table_ = nullptr;
  std::string database_name_;
  std::string table_name_;
  bool pack_table_ = true;
  uint16_t primary_index_field_count_ = 0;

  std::string table_type_;
  uint16_t table_level_ = 0;
  bool protected_ = false;
  bool has_primary_index_ = false;
  TDescList<dbi::FLDDesc> fields_;
  TDescList<dbi::VCHKDesc> val_checks_;
  TDescList<dbi::RINTDesc> ref_ints_;
  TDescList<dbi::IDXDesc> indexes_;
  TDescList<dbi::SECDesc> passwords_;
};

}  // namespace vexo::units
