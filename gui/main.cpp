// vexo-indexer: the maintenance utility's program entry.
#include "gui/program.h"

int main(int argc, char** argv) { return vexo::gui::IndexerMain(argc, argv); }
