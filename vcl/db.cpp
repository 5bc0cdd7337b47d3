// What the data-access classes share: the session, the engine's failures
// raised as exceptions, and today's date.
#include "vcl/db.h"

#include "engine/dbi/dbi.h"
#include "engine/format/status.h"
#include "platform/dates.h"

namespace vexo::vcl {

// The result is a whole date: the day number of the calendar date is joined with zero
// milliseconds.
TDateTime EncodeDate(int year, int month, int day) {
  return platform::JoinTDateTime(platform::DaysFromCivil(year, month, day), 0);
}

// The clock is read once, so year, month and day belong to the same moment even when midnight
// passes during the call.
TDateTime Date() {
  const platform::LocalTime now = platform::LocalNow();
  return EncodeDate(now.year, now.month, now.day);
}

// Opening and closing a TDatabase changes this object's databases_ list, and TTable::CreateHandle
// looks its database up here, so it has to exist before a table or database is opened.
TSession* Session = new TSession(nullptr);

// Turns an engine status into an exception carrying both the code and the engine's message.
// Statuses that are a normal answer, such as end of file, must be filtered out before the call, as
// MoveNext and OnRecord do.
void Check(dbi::DbiResult status) {
  if (status == dbi::DBIERR_NONE) return;
  throw EDBEngineError(static_cast<engine::Status>(status), dbi::DbiLastErrorMessage(status));
}

// Does not return on either path. Callers such as Fields and Find rely on that and use the checked
// index or pointer straight after it. A component with a name is put in front of the message.
void DatabaseError(const std::string& message, const TComponent* component) {
  if (component != nullptr && !component->Name().empty()) throw EDatabaseError(component->Name() + ": " + message);
  throw EDatabaseError(message);
}

}  // namespace vexo::vcl
