// pxlib's reading of a primary index: `pxindex TABLE.DB TABLE.PX` prints
// one line "level block count key" per entry pxlib finds, the key being
// the first key field as text (an alpha field). Exit status 1 when pxlib
// cannot read the file. A test oracle only.
extern "C" {
#include <paradox.h>
}

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pxindex TABLE.DB TABLE.PX\n");
    return 2;
  }
  PX_boot();
  pxdoc_t* table = PX_new();
  pxdoc_t* index = PX_new();
  if (PX_open_file(table, argv[1]) < 0 || PX_open_file(index, argv[2]) < 0) return 1;
  if (PX_read_primary_index(index) < 0 || PX_add_primary_index(table, index) < 0) return 1;
  const int key_size = index->px_head->px_recordsize - 6;
  for (int i = 0; i < table->px_indexdatalen; ++i) {
    const pxpindex_t& e = static_cast<const pxpindex_t*>(table->px_indexdata)[i];
    std::string key(e.data ? e.data : "", e.data ? key_size : 0);
    key = key.substr(0, key.find('\0'));
    std::printf("%d %d %d %s\n", e.level, e.blocknumber, e.numrecords, key.c_str());
  }
  return 0;
}
