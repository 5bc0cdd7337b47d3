// Shared by the restructure component's files: fixed-size text fields, the
// lowest level of a type, an empty check, opening the tables it reads.
#pragma once

#include <cstddef>
#include <string>

#include "units/Restructure.h"
#include "vcl/db.h"

namespace vexo::units::internal {

// The lowest table level that holds a type, by table type; 0: never
// (RestructureTypes.cpp).
int LowestLevel(const std::string& table_type, TdBasePxFieldType t);

// The text of a zero-terminated field of `size` bytes.
std::string FieldText(const char* field, size_t size);
// Copies text into a zero-terminated field; the caller has checked its length.
void PutText(char* field, size_t size, const std::string& text);
// Raises EDatabaseError naming `what` for a text longer than `limit`.
void CheckLength(const std::string& text, size_t limit, const std::string& what);

// A check that holds nothing (RestructureValChecks.cpp).
bool IsEmptyValCheck(const dbi::VCHKDesc& v);

// Restores a dataset's open state when the scope ends, however it ends.
class OpenStateGuard {
 public:
  explicit OpenStateGuard(vcl::TDataSet* dataset) : dataset_(dataset), was_open_(dataset->Active()) {}
  ~OpenStateGuard() {
    if (was_open_) return;
    try {
      dataset_->Close();
    } catch (...) {
      // A table only read has nothing to write at close.
    }
  }
  OpenStateGuard(const OpenStateGuard&) = delete;
  OpenStateGuard& operator=(const OpenStateGuard&) = delete;

 private:
  vcl::TDataSet* dataset_;
  bool was_open_;
};

// Opens the dataset; any failure raises EDatabaseError `message`
// (RestructureLoad.cpp).
void OpenOrFail(vcl::TDataSet* dataset, const char* message);

}  // namespace vexo::units::internal
