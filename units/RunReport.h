// The report of a run: what became of each table, and why a step failed,
// in the words of the engine. The boxes keep their fixed texts; the report
// is where the cause goes (report.txt beside the backup, and printed at the
// end of a run without a window).
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace vexo::units {

// Forgets what an earlier run reported.
void ClearRunReport();
// `table` went through `step` ("upgrade", "rebuild", "pack"): `done` says what
// was done ("rebuilt", "packed", ...).
void ReportTableDone(const std::string& table, const std::string& step, const std::string& done);
// `table` failed in `step`: `error`'s text is the cause, and `kept` says what
// the table was left with. A table the engine finds damaged gets the repair
// command for `table_path` (its file as the user knows it).
void ReportTableFailed(const std::string& table, const std::string& step, const std::exception& error,
                       const std::string& kept, const std::string& table_path);
// A line of its own, about the run as a whole.
void ReportRunLine(const std::string& line);
// Whether a table failed in `step`.
bool RunReportHasFailure(const std::string& step);
// The lines of the tables that failed, in the order they came.
std::vector<std::string> RunReportTableFailures();
// The lines so far, in the order they came.
const std::vector<std::string>& RunReportLines();
// The report as the file holds it: a heading, then one line per entry,
// each ended by CR LF.
std::string RunReportText(const std::string& heading);

}  // namespace vexo::units
