// vexo-table's pack command (vexo_table_pack.cpp). It takes the command
// line from the command's name on: argv[0] is "pack".
#pragma once

int RunPack(int argc, char** argv);
