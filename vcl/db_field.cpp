// The field definitions of a dataset and the fields of its current record.
#include "vcl/db.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <limits>

#include "engine/dbi/dbi.h"
#include "engine/format/value.h"
#include "platform/dates.h"
#include "platform/text.h"

namespace vexo::vcl {

namespace {

std::string FormatFloat(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string FormatDecimal(double v, int places) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

}  // namespace

using platform::kMsPerDay;

// ---- TFieldDefs -----------------------------------------------------------------

TFieldDef* TFieldDefs::Items(int index) const {
  if (index < 0 || index >= Count()) {
    DatabaseError("Field definition index " + std::to_string(index) + " out of bounds");
  }
  return items_[static_cast<size_t>(index)].get();
}

void TFieldDefs::Add(const TFieldDef& def) { items_.push_back(std::make_unique<TFieldDef>(def)); }

int TFieldDefs::IndexOf(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    if (AnsiSameText(items_[static_cast<size_t>(i)]->Name, name)) return i;
  }
  return -1;
}

TFieldDef* TFieldDefs::Find(std::string_view name) const {
  int i = IndexOf(name);
  if (i < 0) DatabaseError("Field '" + std::string(name) + "' not found", dataset_);
  return items_[static_cast<size_t>(i)].get();
}

void TFieldDefs::Update() {
  if (dataset_->Active()) {
    dataset_->ReadFieldDefs(dataset_->Handle());
    return;
  }
  TDatabase* db = nullptr;
  dbi::hDBICur cursor = dataset_->CreateHandle(&db);
  try {
    dataset_->ReadFieldDefs(cursor);
  } catch (...) {
    dbi::DbiCloseCursor(&cursor);
    throw;
  }
  Check(dbi::DbiCloseCursor(&cursor));
}

// ---- TField -----------------------------------------------------------------------

engine::Value TField::Value() const {
  dataset_->CheckActive();
  engine::Value value;
  dbi::DbiResult r = dbi::DbiGetFieldValue(dataset_->Handle(), static_cast<uint16_t>(field_no_), &value);
  // Browsing off the records (an empty table) reads every field as blank.
  if (r == dbi::kDbiNoCurrentRecord && dataset_->State() == dsBrowse) return engine::Value::Null();
  Check(r);
  return value;
}

void TField::SetValue(engine::Value value) {
  dataset_->CheckActive();
  dataset_->CheckEditing();
  Check(dbi::DbiPutFieldValue(dataset_->Handle(), static_cast<uint16_t>(field_no_), &value));
  dataset_->modified_ = true;
}

void TField::AccessError(const char* type_name) const {
  DatabaseError("Cannot access field '" + name_ + "' as type " + type_name);
}

bool TField::IsNull() const { return Value().is_null(); }

std::string TField::AsString() const {
  const engine::Value& v = Value();
  switch (v.kind) {
    case engine::Value::Kind::Null: return "";
    case engine::Value::Kind::Int: return std::to_string(v.i);
    case engine::Value::Kind::Double: return FormatFloat(v.d);
    case engine::Value::Kind::Bool: return v.b ? "True" : "False";
    case engine::Value::Kind::Bcd: return v.s;
    case engine::Value::Kind::Bytes:
      return type_ == ftString || type_ == ftMemo || type_ == ftFmtMemo ? dataset_->NativeToAnsi(v.s) : v.s;
    case engine::Value::Kind::Date: {
      int y, m, d;
      platform::CivilFromDays(v.i, &y, &m, &d);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
      return buf;
    }
    case engine::Value::Kind::Time: {
      char buf[32];
      int64_t s = v.i / 1000;
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                    static_cast<int>(s % 60));
      return buf;
    }
    case engine::Value::Kind::Timestamp: {
      double days = std::floor(v.d / kMsPerDay);
      int y, m, d;
      platform::CivilFromDays(static_cast<int64_t>(days), &y, &m, &d);
      int64_t s = static_cast<int64_t>(v.d - days * kMsPerDay) / 1000;
      char buf[48];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, static_cast<int>(s / 3600),
                    static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
      return buf;
    }
  }
  return "";
}

int32_t TField::AsInteger() const {
  const engine::Value& v = Value();
  switch (v.kind) {
    case engine::Value::Kind::Null: return 0;
    case engine::Value::Kind::Int: return static_cast<int32_t>(v.i);
    case engine::Value::Kind::Double: return static_cast<int32_t>(std::llround(v.d));
    case engine::Value::Kind::Bcd: return static_cast<int32_t>(std::llround(std::strtod(v.s.c_str(), nullptr)));
    case engine::Value::Kind::Bytes:
      if (type_ == ftString) {
        std::string s(platform::Trim(AsString(), platform::kBlankOrTab));
        char* end = nullptr;
        long long n = std::strtoll(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0') throw EConvertError("'" + s + "' is not a valid integer value");
        return static_cast<int32_t>(n);
      }
      break;
    default: break;
  }
  AccessError("Integer");
}

double TField::AsFloat() const {
  const engine::Value& v = Value();
  switch (v.kind) {
    case engine::Value::Kind::Null: return 0;
    case engine::Value::Kind::Int: return static_cast<double>(v.i);
    case engine::Value::Kind::Double: return v.d;
    case engine::Value::Kind::Bcd: return std::strtod(v.s.c_str(), nullptr);
    case engine::Value::Kind::Date:
    case engine::Value::Kind::Time:
    case engine::Value::Kind::Timestamp: return AsDateTime();
    case engine::Value::Kind::Bytes:
      if (type_ == ftString) {
        std::string s(platform::Trim(AsString(), platform::kBlankOrTab));
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        if (s.empty() || *end != '\0') throw EConvertError("'" + s + "' is not a valid floating point value");
        return d;
      }
      break;
    default: break;
  }
  AccessError("Float");
}

bool TField::AsBoolean() const {
  const engine::Value& v = Value();
  if (v.kind == engine::Value::Kind::Null) return false;
  if (v.kind == engine::Value::Kind::Bool) return v.b;
  if (type_ == ftString) {
    std::string s = AnsiUpperCase(platform::Trim(AsString(), platform::kBlankOrTab));
    return !s.empty() && (s[0] == 'T' || s[0] == 'Y');
  }
  AccessError("Boolean");
}

TDateTime TField::AsDateTime() const {
  const engine::Value& v = Value();
  switch (v.kind) {
    case engine::Value::Kind::Null: return 0;
    case engine::Value::Kind::Date: return platform::JoinTDateTime(v.i, 0);
    case engine::Value::Kind::Time: return static_cast<double>(v.i) / kMsPerDay;
    case engine::Value::Kind::Timestamp: {
      double days = std::floor(v.d / kMsPerDay);
      return platform::JoinTDateTime(static_cast<int64_t>(days), static_cast<int64_t>(v.d - days * kMsPerDay));
    }
    default: break;
  }
  AccessError("DateTime");
}

void TField::SetAsString(const std::string& value) {
  switch (type_) {
    case ftString: {
      std::string native = dataset_->AnsiToNative(value);
      if (native.size() > static_cast<size_t>(size_)) native.resize(static_cast<size_t>(size_));
      SetValue(native.empty() ? engine::Value::Null() : engine::Value::Bytes(native));
      return;
    }
    case ftMemo:
    case ftFmtMemo:
      SetValue(value.empty() ? engine::Value::Null() : engine::Value::Bytes(dataset_->AnsiToNative(value)));
      return;
    case ftSmallint:
    case ftInteger:
    case ftAutoInc: {
      std::string s(platform::Trim(value, platform::kBlankOrTab));
      if (s.empty()) return Clear();
      char* end = nullptr;
      long long n = std::strtoll(s.c_str(), &end, 10);
      if (*end != '\0' || n < INT32_MIN || n > INT32_MAX) throw EConvertError("'" + value + "' is not a valid integer value");
      return SetAsInteger(static_cast<int32_t>(n));
    }
    case ftFloat:
    case ftCurrency:
    case ftBCD: {
      std::string s(platform::Trim(value, platform::kBlankOrTab));
      if (s.empty()) return Clear();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (*end != '\0') throw EConvertError("'" + value + "' is not a valid floating point value");
      return SetAsFloat(d);
    }
    case ftBoolean: {
      std::string s = AnsiUpperCase(platform::Trim(value, platform::kBlankOrTab));
      if (s.empty()) return Clear();
      if (s == "TRUE" || s == "T" || s == "YES" || s == "Y") return SetAsBoolean(true);
      if (s == "FALSE" || s == "F" || s == "NO" || s == "N") return SetAsBoolean(false);
      throw EConvertError("'" + value + "' is not a valid boolean value");
    }
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftParadoxOle:
      SetValue(value.empty() ? engine::Value::Null() : engine::Value::Bytes(value));
      return;
    default:
      AccessError("String");
  }
}

void TField::SetAsInteger(int32_t value) {
  switch (type_) {
    // Paradox keeps the lowest value of each width for "no value".
    case ftSmallint:
      if (value < -32767 || value > 32767) {
        DatabaseError(std::to_string(value) + " is not a valid value for field '" + name_ +
                      "'. The allowed range is -32767 to 32767");
      }
      return SetValue(engine::Value::Int(value));
    case ftInteger:
    case ftAutoInc:
      if (value == INT32_MIN) {
        DatabaseError(std::to_string(value) + " is not a valid value for field '" + name_ +
                      "'. The allowed range is -2147483647 to 2147483647");
      }
      return SetValue(engine::Value::Int(value));
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      return SetAsFloat(value);
    case ftString:
      return SetAsString(std::to_string(value));
    default:
      AccessError("Integer");
  }
}

void TField::SetAsFloat(double value) {
  switch (type_) {
    case ftFloat:
    case ftCurrency:
      return SetValue(engine::Value::Double(value));
    case ftBCD:
      if (!std::isfinite(value)) throw EConvertError("Not a valid number for field '" + name_ + "'");
      return SetValue(engine::Value::Bcd(FormatDecimal(value, size_)));
    case ftSmallint:
    case ftInteger:
    case ftAutoInc:
      if (!std::isfinite(value) || std::fabs(value) > 2147483647.0) {
        DatabaseError(FormatFloat(value) + " is not a valid value for field '" + name_ + "'");
      }
      return SetAsInteger(static_cast<int32_t>(std::llround(value)));
    case ftString:
      return SetAsString(FormatFloat(value));
    case ftDate:
    case ftTime:
    case ftDateTime:
      return SetAsDateTime(value);
    default:
      AccessError("Float");
  }
}

void TField::SetAsBoolean(bool value) {
  switch (type_) {
    case ftBoolean:
      return SetValue(engine::Value::Bool(value));
    case ftString:
      return SetAsString(value ? "T" : "F");
    default:
      AccessError("Boolean");
  }
}

void TField::SetAsDateTime(TDateTime value) {
  if (!std::isfinite(value)) throw EConvertError("Not a valid date and time for field '" + name_ + "'");
  int64_t days = 0;
  int64_t ms = 0;
  platform::SplitTDateTime(value, &days, &ms);
  switch (type_) {
    case ftDate:
      if (days < 1) DatabaseError("Date out of range for field '" + name_ + "'");
      return SetValue(engine::Value::DateDays(days));
    case ftTime:
      return SetValue(engine::Value::TimeMs(ms));
    case ftDateTime:
      if (days < 1) DatabaseError("Date out of range for field '" + name_ + "'");
      return SetValue(engine::Value::TimestampMs(static_cast<double>(days) * kMsPerDay + static_cast<double>(ms)));
    default:
      AccessError("DateTime");
  }
}

void TField::Clear() { SetValue(engine::Value::Null()); }

}  // namespace vexo::vcl
