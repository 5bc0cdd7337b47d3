// Index creation and restructure are the index and restructure modules'.
// Until they are built these calls answer that the capability is missing;
// each module replaces its function here with its own.
#include "engine/dbi_internal.h"

namespace vexo::dbi {

DbiResult DbiAddIndex(hDBIDb, hDBICur, const char*, const char*, IDXDesc*, const char*) {
  return internal::Fail(kDbiNotImplemented, "Adding an index is not available yet");
}

DbiResult DbiDoRestructure(hDBIDb, uint16_t, CRTblDesc*, const char*, const char*, const char*, BOOL16) {
  return internal::Fail(kDbiNotImplemented, "Restructure is not available yet");
}

}  // namespace vexo::dbi
