#include "engine/format/value.h"

namespace vexo::engine {

const char* FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::Alpha: return "Alpha";
    case FieldType::Date: return "Date";
    case FieldType::Short: return "Short";
    case FieldType::Long: return "Long";
    case FieldType::Money: return "Money";
    case FieldType::Number: return "Number";
    case FieldType::Logical: return "Logical";
    case FieldType::Memo: return "Memo";
    case FieldType::Binary: return "Binary";
    case FieldType::FmtMemo: return "FmtMemo";
    case FieldType::Ole: return "OLE";
    case FieldType::Graphic: return "Graphic";
    case FieldType::Time: return "Time";
    case FieldType::Timestamp: return "Timestamp";
    case FieldType::AutoInc: return "AutoInc";
    case FieldType::Bcd: return "BCD";
    case FieldType::Bytes: return "Bytes";
  }
  return "Unknown";
}

bool IsBlob(FieldType type) {
  switch (type) {
    case FieldType::Memo:
    case FieldType::Binary:
    case FieldType::FmtMemo:
    case FieldType::Ole:
    case FieldType::Graphic:
      return true;
    default:
      return false;
  }
}

uint16_t RecordBytes(const FieldDef& field) {
  return field.type == FieldType::Bcd ? 17 : field.size;
}

}  // namespace vexo::engine
