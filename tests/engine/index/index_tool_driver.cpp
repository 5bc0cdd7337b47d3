// Runs vexo-table's index commands on their own: "verify ..." or
// "add-index ...", as vexo-table would dispatch them.
#include <cstdio>
#include <cstring>

#include "tools/vexo_table_index.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "verify") == 0) return RunVerify(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "add-index") == 0) return RunAddIndex(argc - 1, argv + 1);
  std::fputs("usage: index_tool_driver verify|add-index ...\n", stderr);
  return 2;
}
