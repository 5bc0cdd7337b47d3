// The restructure component itself: its field, check and link descriptors,
// its properties, its making and unmaking.

#include "units/Restructure.h"

#include <memory>
#include <string>

namespace vexo::units {

using namespace vexo::vcl;

// ---- Descriptors ------------------------------------------------------------------

void TFieldDesc::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TFieldDesc*>(source);
  if (other == nullptr) return TPersistent::Assign(source);
  name_ = other->name_;
  field_type_ = other->field_type_;
  length_ = other->length_;
  precision_ = other->precision_;
}

void TValCheckDesc::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TValCheckDesc*>(source);
  if (other == nullptr) return TPersistent::Assign(source);
  required_ = other->required_;
  minimum_ = other->minimum_;
  maximum_ = other->maximum_;
  default_ = other->default_;
  picture_ = other->picture_;
  lookup_database_ = other->lookup_database_;
  lookup_table_ = other->lookup_table_;
  lookup_type_ = other->lookup_type_;
  lookup_access_ = other->lookup_access_;
}

TRefIntDesc::TRefIntDesc() : master_(std::make_unique<TTable>(nullptr)) {}

TRefIntDesc::~TRefIntDesc() = default;

void TRefIntDesc::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TRefIntDesc*>(source);
  if (other == nullptr) return TPersistent::Assign(source);
  if (other == this) return;
  master_database_ = other->master_database_;
  SetMasterTableName(other->master_table_name_);
  modify_ = other->modify_;
  delete_ = other->delete_;
}

void TRefIntDesc::SetMasterTableName(const std::string& name) {
  master_->SetTableName(name);
  master_table_name_ = name;
}

void TRefIntDesc::SetMasterDatabase(const std::string& name) {
  master_->SetDatabaseName(name);
  master_database_ = name;
}

// ---- TRestructure: the component -----------------------------------------------------

TRestructure::TRestructure(TComponent* owner)
    : TComponent(owner),
      field_(std::make_unique<TFieldDesc>()),
      val_check_(std::make_unique<TValCheckDesc>()),
      ref_int_(std::make_unique<TRefIntDesc>()) {
  table_ = new TTable(this);
}

TRestructure::~TRestructure() {
  FreeDescription();
  delete table_;
  table_ = nullptr;
}

void TRestructure::SetField(const TFieldDesc* value) {
  if (value != nullptr) field_->Assign(value);
}

void TRestructure::SetValCheck(const TValCheckDesc* value) {
  if (value != nullptr) val_check_->Assign(value);
}

void TRestructure::SetRefInt(const TRefIntDesc* value) {
  if (value != nullptr) ref_int_->Assign(value);
}

void TRestructure::SetDatabaseName(const std::string& name) {
  table_->SetDatabaseName(name);
  database_name_ = name;
  ref_int_->SetMasterDatabase(name);
}

void TRestructure::SetTableName(const std::string& name) {
  table_->SetTableName(name);
  table_name_ = name;
  FreeDescription();
  LoadDescription();
}

void TRestructure::SetPrimaryIndexFieldCount(uint16_t count) {
  // An index descriptor holds 16 key fields.
  if (count > dbi::DBIMAXFLDSINKEY) {
    DatabaseError("A primary index of " + std::to_string(count) + " fields is too long: at most " +
                  std::to_string(dbi::DBIMAXFLDSINKEY) + " fields");
  }
  primary_index_field_count_ = count;
}

}  // namespace vexo::units
