#include "units/RunReport.h"

#include <set>

#include "vcl/sysutils.h"

namespace vexo::units {

namespace {

struct Report {
  std::vector<std::string> lines;
  std::vector<std::string> failures;
  std::set<std::string> failed_steps;
};

Report& TheReport() {
  static auto* report = new Report;  // never destroyed: used until exit
  return *report;
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

void ClearRunReport() { TheReport() = Report{}; }

void ReportTableDone(const std::string& table, const std::string& step, const std::string& done) {
  TheReport().lines.push_back(table + ": " + step + ": " + done + ".");
}

void ReportTableFailed(const std::string& table, const std::string& step, const std::exception& error,
                       const std::string& kept, const std::string& table_path) {
  std::string line = table + ": " + step + " FAILED: " + OneLine(error.what()) + ". " + kept;
  const auto* engine_error = dynamic_cast<const vcl::EDBEngineError*>(&error);
  if (engine_error != nullptr && engine_error->Status() == engine::Status::Corrupt) {
    line += " The table is damaged: mend it with \"vexo-table repair " + table_path + "\" and run again.";
  }
  TheReport().lines.push_back(OneLine(line));
  TheReport().failures.push_back(TheReport().lines.back());
  TheReport().failed_steps.insert(step);
}

void ReportRunLine(const std::string& line) { TheReport().lines.push_back(OneLine(line)); }

bool RunReportHasFailure(const std::string& step) { return TheReport().failed_steps.count(step) != 0; }

std::vector<std::string> RunReportTableFailures() { return TheReport().failures; }

const std::vector<std::string>& RunReportLines() { return TheReport().lines; }

std::string RunReportText(const std::string& heading) {
  std::string text = heading + "\r\n";
  for (const std::string& line : TheReport().lines) text += line + "\r\n";
  return text;
}

}  // namespace vexo::units
