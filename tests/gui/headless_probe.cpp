// vexo-indexer with a run put in place, chosen by VEXO_PROBE_SCENARIO, so
// that the front ends can be watched as a child process. It ends with 70
// when a unit's global still points at a module the program has freed.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gui/program.h"
#include "units/DataLevel.h"
#include "units/Main.h"
#include "vcl/sysutils.h"

using namespace vexo;

int main(int argc, char** argv) {
  // A program that does not end by itself is a failure, not a hang.
  alarm(30);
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
    } else if (scenario == "clean") {
      form.RunHook = [&form] {
        form.pl->SetCaption("Making new indexes...");
        for (int i = 0; i < 20; ++i) form.ProgressStep();
      };
    } else if (scenario == "window-cancel") {
      // Cancel pressed once the window's event loop runs, which ends the program.
      QTimer::singleShot(0, [&form] { form.BitBtn2Click(nullptr); });
    } else if (scenario == "window-proceed" || scenario == "window-proceed-error" || scenario == "window-job") {
      // Proceed pressed in the real window; the run's end ends the program.
      // An error box is read and closed, as a user would.
      // "window-job": the real job, on the data the settings point at.
      const bool fails = scenario == "window-proceed-error";
      form.RunHook = [&form, fails] {
        form.pl->SetCaption("Making new indexes...");
        for (int i = 0; i < 20; ++i) form.ProgressStep();
        if (fails) throw vcl::EDatabaseError("Table could not be opened");
      };
      if (scenario == "window-job") form.RunHook = nullptr;
      QTimer::singleShot(0, [] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
          if (auto* button = top->findChild<QAbstractButton*>("bbProceed")) button->click();
        }
      });
      auto* closer = new QTimer;
      QObject::connect(closer, &QTimer::timeout, [] {
        // Only message boxes: the file operations' progress window is
        // modal too, and closing it would cancel the copy.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
          std::fprintf(stderr, "a box was read and closed: %s\n", box->text().toUtf8().constData());
          box->close();
        }
      });
      closer->start(100);
    }
  });
  if (units::fMain != nullptr || units::dmLevel != nullptr) {
    std::fprintf(stderr, "probe: %s still set after the program ended\n", units::fMain ? "fMain" : "dmLevel");
    return 70;
  }
  return status;
}
