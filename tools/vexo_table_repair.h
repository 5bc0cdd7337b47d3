// vexo-table's repair command (vexo_table_repair.cpp). It takes the command
// line from the command's name on: argv[0] is "repair".
#pragma once

int RunRepair(int argc, char** argv);
