// vexo-indexer with a run put in place, chosen by VEXO_PROBE_SCENARIO, so
// that the front ends can be watched as a child process. It ends with 70
// when a unit's global still points at a module the program has freed.
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gui/program.h"
#include "units/DataLevel.h"
#include "units/Main.h"
#include "vcl/sysutils.h"

using namespace vexo;

int main(int argc, char** argv) {
  const char* env = std::getenv("VEXO_PROBE_SCENARIO");
  const std::string scenario = env ? env : "";
  const int status = gui::IndexerMain(argc, argv, [&scenario](units::TfMain& form) {
    if (scenario == "in-use") {
      form.RunHook = [] {
        vcl::MessageDlg("Sorry, cannot make new indexes whilst they are in use\r\n"
                        "There seems to be a program running somewhere",
                        vcl::TMsgDlgType::mtWarning);
        vcl::Abort();
      };
    } else if (scenario == "error") {
      form.RunHook = [] { throw vcl::EDatabaseError("Table could not be opened"); };
    } else if (scenario == "passes") {
      form.RunHook = [&form] {
        form.pl->SetCaption("Making new indexes...");
        for (int i = 0; i < 52; ++i) form.ProgressStep();
        vcl::MessageDlg("Tabela Accounts.DB est\xE1 com problemas!", vcl::TMsgDlgType::mtError);
        if (form.cb1->Checked()) {
          form.pl->SetCaption("Packing data...");
          for (int i = 0; i < 42; ++i) form.ProgressStep();
        }
      };
    } else if (scenario == "window-cancel") {
      // Cancel pressed once the window's event loop runs, which ends the program.
      QTimer::singleShot(0, [&form] { form.BitBtn2Click(nullptr); });
    }
  });
  if (units::fMain != nullptr || units::dmLevel != nullptr) {
    std::fprintf(stderr, "probe: %s still set after the program ended\n", units::fMain ? "fMain" : "dmLevel");
    return 70;
  }
  return status;
}
