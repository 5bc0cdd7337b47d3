// The tables of a demo data directory: each table of the index catalogue,
// under its name, with the fields its indexes, the data level upgrade and
// the run's stamp name, plus what a stock and invoicing application keeps
// beside them.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace vexo::tools {

enum class Volume { Single, Few, Big };

// Fields are written "Name:Type", the primary key's fields first. Types:
// A<n> alpha, N number, $ money, S short, I long, + autoincrement, D date,
// T time, @ timestamp, L logical, M<n> memo, F<n> formatted memo,
// B<n> binary, O<n> OLE, G<n> graphic, #<n> BCD with n decimals, Y<n> bytes.
// A field marked "!" is one the data level upgrade adds: left out of the
// old structure.
struct DemoTable {
  const char* file_name;
  int level;
  int key_fields;
  Volume volume;
  const char* fields;  // separated by ","
};

// In the catalogue's order. Throws std::logic_error when a design does not
// fit the catalogue table in its place.
std::span<const DemoTable> DemoTables();

}  // namespace vexo::tools
