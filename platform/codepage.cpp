#include "platform/codepage.h"

namespace vexo::platform {

std::string CodePageCharset(uint16_t code_page) {
  if (code_page == kCodePageRoman8) return "HP-ROMAN8";
  return "CP" + std::to_string(code_page);
}

}  // namespace vexo::platform
