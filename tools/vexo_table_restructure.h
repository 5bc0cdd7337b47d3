// vexo-table's restructure command (vexo_table_restructure.cpp). It takes
// the command line from the command's name on: argv[0] is "restructure".
#pragma once

int RunRestructure(int argc, char** argv);
