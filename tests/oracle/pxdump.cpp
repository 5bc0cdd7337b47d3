// pxdump: pxlib's view of a Paradox table, in the canonical dump form.
//
//   pxdump [--header | --raw] [--no-blob-file] FILE.db
//
// Prints one line per record in storage order. With --header it prints the
// header facts and field list instead; with --raw each field's record bytes
// in hex, as pxlib read them (decrypted), for the places where pxlib's own
// conversion of a value is wrong. The .MB file beside the table is
// opened when present unless --no-blob-file is given; pxlib 0.6.8's
// PX_set_blob_file aborts on every .MB file, so pxdump attaches it itself
// (see OpenBlobFile). Without one, blobs not kept in the record print "\?".
// pxlib decrypts encrypted tables with the key in their header, so no
// password is needed. Character sets are not converted: no target or input
// encoding is ever set, and pxlib only converts when one is.
//
// Exit status: 0 done, 1 usage, 2 the table could not be opened. A crash
// inside pxlib shows as a signal.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <paradox.h>

// pxlib's own stream and blob-file functions. The library exports them but
// its header does not declare them; OpenBlobFile below needs them.
size_t px_fread(pxdoc_t* p, pxstream_t* s, size_t len, void* buffer);
int px_fseek(pxdoc_t* p, pxstream_t* s, long offset, int whence);
long px_ftell(pxdoc_t* p, pxstream_t* s);
size_t px_fwrite(pxdoc_t* p, pxstream_t* s, size_t len, void* buffer);
size_t px_mb_read(pxblob_t* p, pxstream_t* s, size_t len, void* buffer);
int px_mb_seek(pxblob_t* p, pxstream_t* s, long offset, int whence);
long px_mb_tell(pxblob_t* p, pxstream_t* s);
size_t px_mb_write(pxblob_t* p, pxstream_t* s, size_t len, void* buffer);
mbhead_t* get_mb_head(pxblob_t* p, pxstream_t* s);
}

#include "tests/oracle/canonical.h"

namespace {

using namespace vexo::oracle;

void ErrorHandler(pxdoc_t*, int level, const char* msg, void*) {
  std::fprintf(stderr, "pxlib%s: %s\n", level == PX_Warning ? " warning" : "", msg);
}

// The .MB file beside `db`, whatever the letter case of its extension.
std::string FindBlobFile(const std::string& db) {
  namespace fs = std::filesystem;
  fs::path p(db);
  const std::string stem = p.stem().string();
  for (const char* ext : {".mb", ".MB", ".Mb", ".mB"}) {
    fs::path candidate = p.parent_path() / (stem + ext);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return {};
}

// Attaches the .MB file to `doc` the way PX_set_blob_file does, minus the
// scan of the file's block list. pxlib 0.6.8 reads each block header of
// that scan into a stack variable three bytes too small (a type 2 header
// read with the size of a type 3 one), so PX_set_blob_file aborts with
// "stack smashing detected" on every .MB file. The scan only serves
// writing; reading a blob (PX_get_data_blob, with its decryption) is
// pxlib's own code either way.
bool OpenBlobFile(pxdoc_t* doc, const std::string& mb) {
  FILE* fp = std::fopen(mb.c_str(), "rb");
  if (fp == nullptr) return false;
  pxblob_t* blob = PX_new_blob(doc);
  auto* stream = static_cast<pxstream_t*>(doc->malloc(doc, sizeof(pxstream_t), "pxdump blob stream"));
  if (blob == nullptr || stream == nullptr) {
    std::fclose(fp);
    return false;
  }
  std::memset(stream, 0, sizeof *stream);
  stream->type = pxfIOFile;
  stream->mode = pxfFileRead;
  stream->close = px_true;
  stream->s.fp = fp;
  stream->read = px_fread;
  stream->seek = px_fseek;
  stream->tell = px_ftell;
  stream->write = px_fwrite;
  blob->mb_stream = stream;
  blob->read = px_mb_read;
  blob->seek = px_mb_seek;
  blob->tell = px_mb_tell;
  blob->write = px_mb_write;
  blob->mb_name = PX_strdup(doc, mb.c_str());
  blob->mb_head = get_mb_head(blob, stream);
  return blob->mb_head != nullptr;
}

int LevelOf(int fileversion) {
  if (fileversion >= 70) return 7;
  if (fileversion >= 50) return 5;
  if (fileversion >= 40) return 4;
  return 3;
}

void PrintHeader(pxdoc_t* doc) {
  const pxhead_t* h = doc->px_head;
  std::printf("level\t%d\n", LevelOf(h->px_fileversion));
  std::printf("fileversion\t%d\n", h->px_fileversion);
  std::printf("filetype\t%d\n", h->px_filetype);
  std::printf("blocksize\t%d\n", h->px_maxtablesize);
  std::printf("recordsize\t%d\n", h->px_recordsize);
  std::printf("headersize\t%d\n", h->px_headersize);
  std::printf("records\t%d\n", h->px_numrecords);
  std::printf("codepage\t%d\n", h->px_doscodepage);
  std::printf("keyfields\t%d\n", h->px_primarykeyfields);
  std::printf("autoinc\t%d\n", h->px_autoinc);
  std::printf("sortorder\t%d\n", static_cast<unsigned char>(h->px_sortorder));
  std::printf("encryption\t%08lx\n", h->px_encryption & 0xFFFFFFFFul);
  for (int i = 0; i < h->px_numfields; ++i) {
    const pxfield_t* f = &h->px_fields[i];
    const int size = f->px_ftype == pxfBCD ? f->px_fdc : f->px_flen;
    std::printf("field\t%s\t%d\t%d\n", EscapeText(f->px_fname ? f->px_fname : "").c_str(),
                static_cast<unsigned char>(f->px_ftype), size);
  }
}

std::string Blob(pxdoc_t* doc, const pxfield_t* f, char* data, bool as_text) {
  int mod = 0, size = 0;
  char* value = nullptr;
  const int ret = f->px_ftype == pxfGraphic
                      ? PX_get_data_graphic(doc, data, f->px_flen, &mod, &size, &value)
                      : PX_get_data_blob(doc, data, f->px_flen, &mod, &size, &value);
  if (ret > 0 && value != nullptr) {
    std::string bytes(value, static_cast<size_t>(size));
    doc->free(doc, value);
    return as_text ? EscapeText(bytes) : Hex(bytes);
  }
  // pxlib answers -1 both for an empty field and for a failure; an empty
  // field has a zero length in the record.
  if (size <= 0) return std::string(kNull);
  return std::string(kUnreadable);
}

std::string FieldValue(pxdoc_t* doc, const pxfield_t* f, char* data) {
  switch (static_cast<unsigned char>(f->px_ftype)) {
    case pxfAlpha: {
      char* s = nullptr;
      const int ret = PX_get_data_alpha(doc, data, f->px_flen, &s);
      if (ret == 0) return std::string(kNull);
      if (ret < 0 || s == nullptr) return std::string(kUnreadable);
      std::string out = EscapeText(s);
      doc->free(doc, s);
      return out;
    }
    case pxfDate: {
      long v = 0;
      const int ret = PX_get_data_long(doc, data, 4, &v);
      if (ret == 0) return std::string(kNull);
      if (ret < 0) return std::string(kUnreadable);
      int y = 0, m = 0, d = 0;
      // pxlib's day count: 1 = 0001-01-01; its calendar takes a Julian
      // day number.
      PX_SdnToGregorian(v + 1721425L, &y, &m, &d);
      return FormatDate(y, m, d);
    }
    case pxfShort: {
      short v = 0;
      const int ret = PX_get_data_short(doc, data, 2, &v);
      if (ret == 0) return std::string(kNull);
      if (ret < 0) return std::string(kUnreadable);
      return std::to_string(v);
    }
    case pxfLong:
    case pxfAutoInc: {
      long v = 0;
      const int ret = PX_get_data_long(doc, data, 4, &v);
      if (ret == 0) return std::string(kNull);
      if (ret < 0) return std::string(kUnreadable);
      return std::to_string(v);
    }
    case pxfCurrency:
    case pxfNumber: {
      double v = 0;
      const int ret = PX_get_data_double(doc, data, 8, &v);
      if (ret == 0) return std::string(kNull);
      if (ret < 0) return std::string(kUnreadable);
      return FormatDouble(v);
    }
    case pxfLogical: {
      char v = 0;
      const int ret = PX_get_data_byte(doc, data, 1, &v);
      if (ret == 0) return std::string(kNull);
      if (ret < 0) return std::string(kUnreadable);
      return v ? "true" : "false";
    }
    case pxfTime: {
      long v = 0;
      const int ret = PX_get_data_long(doc, data, 4, &v);
      if (ret == 0) return std::string(kNull);
      if (ret < 0) return std::string(kUnreadable);
      return FormatTime(v);
    }
    case pxfTimestamp: {
      double v = 0;
      const int ret = PX_get_data_double(doc, data, 8, &v);
      if (ret == 0) return std::string(kNull);
      if (ret < 0) return std::string(kUnreadable);
      return FormatTimestampMs(v);
    }
    case pxfBCD: {
      char* s = nullptr;
      const int ret = PX_get_data_bcd(doc, reinterpret_cast<unsigned char*>(data), f->px_fdc, &s);
      if (ret == 0) return std::string(kNull);
      if (ret < 0 || s == nullptr) return std::string(kUnreadable);
      std::string out = s;
      doc->free(doc, s);
      return out;
    }
    case pxfBytes: {
      // pxlib 0.6.8 allocates the value (older versions copied into the
      // caller's buffer); either way `p` ends up at the bytes.
      std::vector<char> buf(static_cast<size_t>(f->px_flen));
      char* p = buf.data();
      const int ret = PX_get_data_bytes(doc, data, f->px_flen, &p);
      if (ret == 0) return std::string(kNull);
      if (ret < 0 || p == nullptr) return std::string(kUnreadable);
      std::string out = Hex(std::string_view(p, static_cast<size_t>(f->px_flen)));
      if (p != buf.data()) doc->free(doc, p);
      return out;
    }
    case pxfMemoBLOb:
    case pxfFmtMemoBLOb:
      return Blob(doc, f, data, true);
    case pxfBLOb:
    case pxfOLE:
    case pxfGraphic:
      return Blob(doc, f, data, false);
    default:
      return std::string(kUnreadable);
  }
}

int Usage() {
  std::fprintf(stderr, "usage: pxdump [--header | --raw] [--no-blob-file] FILE.db\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // pxlib writes the BCD decimal point from the locale.
  std::setlocale(LC_ALL, "C");
  bool header = false, raw = false, blob_file = true;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--header") == 0) header = true;
    else if (std::strcmp(argv[i], "--raw") == 0) raw = true;
    else if (std::strcmp(argv[i], "--no-blob-file") == 0) blob_file = false;
    else if (argv[i][0] == '-' || !path.empty()) return Usage();
    else path = argv[i];
  }
  if (path.empty()) return Usage();

  PX_boot();
  pxdoc_t* doc = PX_new3(ErrorHandler, nullptr, nullptr, nullptr, nullptr);
  if (doc == nullptr || PX_open_file(doc, path.c_str()) < 0) {
    std::fprintf(stderr, "pxdump: %s: pxlib could not open the table\n", path.c_str());
    return 2;
  }
  // The bytes as stored are wanted; pxlib converts text only once a target
  // encoding is set, which nothing here does.
  if (doc->targetencoding != nullptr || doc->inputencoding != nullptr) {
    std::fprintf(stderr, "pxdump: pxlib set a character-set conversion by itself\n");
    return 2;
  }
  if (header) {
    PrintHeader(doc);
    PX_delete(doc);
    return 0;
  }
  if (blob_file && !raw) {
    const std::string mb = FindBlobFile(path);
    if (!mb.empty() && !OpenBlobFile(doc, mb))
      std::fprintf(stderr, "pxdump: %s: pxlib could not open the blob file\n", mb.c_str());
  }

  const int nfields = PX_get_num_fields(doc);
  const int nrecords = PX_get_num_records(doc);
  std::vector<char> record(static_cast<size_t>(PX_get_recordsize(doc)));
  // Each line goes out at once, so a crash inside pxlib still leaves the
  // records before it.
  for (int r = 0; r < nrecords; ++r) {
    int deleted = 0;
    pxdatablockinfo_t info;
    if (PX_get_record2(doc, r, record.data(), &deleted, &info) == nullptr) {
      std::fprintf(stderr, "pxdump: %s: pxlib could not read record %d\n", path.c_str(), r);
      std::printf("%s\n", std::string(kUnreadable).c_str());
      std::fflush(stdout);
      continue;
    }
    std::vector<std::string> fields;
    int offset = 0;
    for (int i = 0; i < nfields; ++i) {
      const pxfield_t* f = PX_get_field(doc, i);
      if (raw)
        fields.push_back(Hex(std::string_view(record.data() + offset, static_cast<size_t>(f->px_flen))));
      else
        fields.push_back(FieldValue(doc, f, record.data() + offset));
      offset += f->px_flen;
    }
    const std::string line = JoinRecord(fields) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  PX_delete(doc);
  return 0;
}
