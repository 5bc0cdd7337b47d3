// Restructure belongs to the restructure module. Until it is built this
// call answers that the capability is missing.
#include "engine/dbi/dbi_internal.h"

namespace vexo::dbi {

DbiResult DbiDoRestructure(hDBIDb, uint16_t, CRTblDesc*, const char*, const char*, const char*, BOOL16) {
  return internal::Fail(kDbiNotImplemented, "Restructure is not available yet");
}

}  // namespace vexo::dbi
