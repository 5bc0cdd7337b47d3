// vexo-table's index commands (vexo_table_index.cpp). Each takes the command
// line from the command's name on: argv[0] is "verify" or "add-index".
#pragma once

int RunVerify(int argc, char** argv);
int RunAddIndex(int argc, char** argv);
