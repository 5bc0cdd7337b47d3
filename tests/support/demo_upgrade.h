// What the data level upgrade writes into demo data on every run, so that
// tests comparing tables before and after a run can allow for it.
#pragma once

#include <cstddef>
#include <string>

namespace vexo::testing {

// `dump` (a record a line, fields between tabs, `header_lines` lines before
// the records) with field `column` (0-based) of every record, or of the
// first only, set to `value`.
inline std::string WithColumn(const std::string& dump, size_t column, const std::string& value, bool first_only,
                              size_t header_lines = 0) {
  std::string out;
  size_t line_no = 0;
  for (size_t start = 0; start < dump.size(); ++line_no) {
    size_t end = dump.find('\n', start);
    if (end == std::string::npos) end = dump.size();
    std::string line = dump.substr(start, end - start);
    const bool record = line_no >= header_lines;
    if (record && (!first_only || line_no == header_lines)) {
      size_t from = 0;
      for (size_t c = 0; c < column && from != std::string::npos; ++c) {
        from = line.find('\t', from);
        if (from != std::string::npos) ++from;
      }
      if (from != std::string::npos) {
        const size_t to = line.find('\t', from);
        line.replace(from, (to == std::string::npos ? line.size() : to) - from, value);
      }
    }
    out += line + (end < dump.size() ? "\n" : "");
    start = end + 1;
  }
  return out;
}

// The dump of demo table `table` as a run leaves it: the upgrade clears
// Notes.DB's "Purchase" in every record and Allmakes.DB's "SwitchSupplier"
// in the first, and sets System.DB's "WebDefRetail" and "OneOff".
inline std::string AsUpgraded(const std::string& table, const std::string& dump, size_t header_lines = 0) {
  if (table == "Notes.DB") return WithColumn(dump, 2, "false", false, header_lines);
  if (table == "Allmakes.DB") return WithColumn(dump, 2, "false", true, header_lines);
  if (table == "System.DB") {
    return WithColumn(WithColumn(dump, 4, "true", true, header_lines), 5, "true", true, header_lines);
  }
  return dump;
}

}  // namespace vexo::testing
