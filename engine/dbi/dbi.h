// The engine's call surface: plain functions that return a 16-bit status
// (0 for success) and pass records in fixed byte layouts. Nothing here
// throws; a failed call leaves its message for DbiLastErrorMessage.
//
// Handles are numbers in disguise: a closed object's handle is never given
// out again, so using it gives kDbiInvalidHandle instead of a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/format/status.h"
#include "platform/env.h"

namespace vexo::engine {
// Field values cross the surface as the engine's values (engine/format/value.h).
struct Value;
}  // namespace vexo::engine

namespace vexo::dbi {

using DbiResult = uint16_t;
// Engine booleans are 16 bits: 0 is false, all bits set is true (any
// non-zero value reads as true).
using BOOL16 = uint16_t;
constexpr BOOL16 kFalse16 = 0;
constexpr BOOL16 kTrue16 = 0xFFFF;

struct DbiObject;
using hDBIObj = DbiObject*;
using hDBISes = hDBIObj;
using hDBIDb = hDBIObj;
using hDBICur = hDBIObj;
using hDBIStmt = hDBIObj;

// ---- Status codes ---------------------------------------------------------
// The engine's statuses (engine/format/status.h): the storage layer's in
// 0x21xx, the call surface's own in 0x22xx.
constexpr DbiResult DBIERR_NONE = 0;
constexpr DbiResult StatusCode(engine::Status s) { return static_cast<DbiResult>(s); }
constexpr DbiResult kDbiInvalidHandle = StatusCode(engine::Status::InvalidHandle);
constexpr DbiResult kDbiUnknownDatabase = StatusCode(engine::Status::UnknownDatabase);
constexpr DbiResult kDbiEof = StatusCode(engine::Status::Eof);
constexpr DbiResult kDbiBof = StatusCode(engine::Status::Bof);
constexpr DbiResult kDbiNoCurrentRecord = StatusCode(engine::Status::NoCurrentRecord);
constexpr DbiResult kDbiOutOfRange = StatusCode(engine::Status::OutOfRange);
constexpr DbiResult kDbiInvalidDate = StatusCode(engine::Status::InvalidDate);
constexpr DbiResult kDbiInvalidTime = StatusCode(engine::Status::InvalidTime);
constexpr DbiResult kDbiNotEditing = StatusCode(engine::Status::NotEditing);
constexpr DbiResult kDbiNoIndex = StatusCode(engine::Status::NoIndex);
constexpr DbiResult kDbiUnknownProperty = StatusCode(engine::Status::UnknownProperty);
constexpr DbiResult kDbiNotImplemented = StatusCode(engine::Status::NotImplemented);
constexpr DbiResult kDbiUnknownTableType = StatusCode(engine::Status::UnknownTableType);
constexpr DbiResult kDbiInvalidParameter = StatusCode(engine::Status::InvalidParameter);
constexpr DbiResult kDbiUnsupported = StatusCode(engine::Status::Unsupported);
constexpr DbiResult kDbiInternal = StatusCode(engine::Status::Internal);
constexpr DbiResult kDbiDataLoss = StatusCode(engine::Status::DataLoss);

// The fixed message of a status ("At end of table"); every status has one.
const char* DbiStatusMessage(DbiResult status);
// The message of the last failed call when it failed with `status` (it
// names the table or alias), otherwise the status's fixed message.
std::string DbiLastErrorMessage(DbiResult status);

// ---- Sizes ----------------------------------------------------------------
constexpr size_t DBIMAXNAMELEN = 31;      // engine names: 31 characters + zero
constexpr size_t DBIMAXTBLNAMELEN = 260;  // table names and paths
constexpr size_t DBIMAXPATHLEN = 260;
constexpr size_t DBIMAXFLDSINKEY = 16;
constexpr size_t DBIMAXKEYEXPLEN = 220;
constexpr size_t DBIMAXPICTLEN = 175;
constexpr size_t DBIMAXVCHKLEN = 256;
constexpr size_t DBIMAXFLDSINSEC = 256;
constexpr size_t DBIMAXUSERNAMELEN = 15;  // DbiGetNetUserName's buffer holds 16

using DBINAME = char[DBIMAXNAMELEN + 1];
using DBITBLNAME = char[DBIMAXTBLNAMELEN + 1];
using DBIPATH = char[DBIMAXPATHLEN + 1];
using DBIKEY = uint16_t[DBIMAXFLDSINKEY];
using DBIKEYEXP = char[DBIMAXKEYEXPLEN + 1];
using DBIPICT = char[DBIMAXPICTLEN + 1];
using DBIVCHK = uint8_t[DBIMAXVCHKLEN];

// ---- Enumerations (32-bit wherever they sit in a record) -------------------
enum CROpType : int32_t { crNOOP = 0, crADD = 1, crCOPY = 2, crMODIFY = 3, crDROP = 4 };
enum DBIOBJType : int32_t {
  objSYSTEM = 1, objSESSION = 2, objDRIVER = 3, objDATABASE = 4, objCURSOR = 5, objSTATEMENT = 6
};
enum XLTMode : int32_t { xltNONE = 0, xltRECORD = 1, xltFIELD = 2 };
enum DBILockType : int32_t { dbiNOLOCK = 0, dbiREADLOCK = 1, dbiWRITELOCK = 2 };
enum DBIOpenMode : int32_t { dbiREADWRITE = 0, dbiREADONLY = 1 };
enum DBIShareMode : int32_t { dbiOPENSHARED = 0, dbiOPENEXCL = 1 };
enum FLDVchk : int32_t { fldvNOCHECKS = 0, fldvHASCHECKS = 1, fldvUNKNOWN = 2 };
enum FLDRights : int32_t { fldrREADWRITE = 0, fldrREADONLY = 1, fldrNONE = 2, fldrUNKNOWN = 3 };
enum LKUPType : int32_t {
  lkupNONE = 0, lkupPRIVATE = 1, lkupALLCORRESP = 2, lkupHELP = 3, lkupALLCORRESPHELP = 4
};
enum RINTType : int32_t { rintMASTER = 0, rintDEPENDENT = 1 };
enum RINTQual : int32_t { rintRESTRICT = 0, rintCASCADE = 1 };
enum PRVType : int32_t {
  prvNONE = 0, prvREADONLY = 1, prvMODIFY = 3, prvINSERT = 7, prvINSDEL = 0x1F, prvFULL = 0xFF
};

// Cursor properties for DbiSetProp.
constexpr uint32_t curXLTMODE = 0x00050005;

// Physical field types (reported with xltNONE).
constexpr uint16_t fldPDXCHAR = 0x101, fldPDXNUM = 0x102, fldPDXMONEY = 0x103,
                   fldPDXDATE = 0x104, fldPDXSHORT = 0x105, fldPDXMEMO = 0x106,
                   fldPDXBINARYBLOB = 0x107, fldPDXFMTMEMO = 0x108, fldPDXOLEBLOB = 0x109,
                   fldPDXGRAPHIC = 0x10A, fldPDXLONG = 0x10B, fldPDXTIME = 0x10C,
                   fldPDXDATETIME = 0x10D, fldPDXBOOL = 0x10E, fldPDXAUTOINC = 0x10F,
                   fldPDXBYTES = 0x110, fldPDXBCD = 0x111;
// Logical field types and subtypes (reported with xltFIELD).
constexpr uint16_t fldUNKNOWN = 0, fldZSTRING = 1, fldDATE = 2, fldBLOB = 3, fldBOOL = 4,
                   fldINT16 = 5, fldINT32 = 6, fldFLOAT = 7, fldBCD = 8, fldBYTES = 9,
                   fldTIME = 10, fldTIMESTAMP = 11;
constexpr uint16_t fstMONEY = 21, fstMEMO = 22, fstBINARY = 23, fstFMTMEMO = 24,
                   fstOLEOBJ = 25, fstGRAPHIC = 26, fstAUTOINC = 29;

// ---- Records --------------------------------------------------------------
// These five cross the surface byte for byte, so they are packed and their
// sizes fixed.
#pragma pack(push, 1)

struct FLDDesc {
  uint16_t iFldNum;      // 1-based position; 0 for a field being added
  DBINAME szName;
  uint16_t iFldType;
  uint16_t iSubType;
  int16_t iUnits1;       // length (alpha, bytes, blob part in the record), BCD digits
  int16_t iUnits2;       // decimal places (BCD)
  uint16_t iOffset;      // in the record buffer
  uint16_t iLen;         // bytes in the record buffer
  uint16_t iNullOffset;
  FLDVchk efldvVchk;
  FLDRights efldrRights;
  BOOL16 bCalcField;
  uint16_t iUnUsed[2];
};

struct IDXDesc {
  DBITBLNAME szName;
  uint16_t iIndexId;
  DBINAME szTagName;
  DBINAME szFormat;
  BOOL16 bPrimary;
  BOOL16 bUnique;
  BOOL16 bDescending;
  BOOL16 bMaintained;
  BOOL16 bSubset;
  BOOL16 bExpIdx;
  uint16_t iCost;
  uint16_t iFldsInKey;
  uint16_t iKeyLen;
  BOOL16 bOutofDate;
  uint16_t iKeyExpType;
  DBIKEY aiKeyFld;       // 1-based field numbers
  DBIKEYEXP szKeyExp;
  DBIKEYEXP szKeyCond;
  BOOL16 bCaseInsensitive;
  uint16_t iBlockSize;
  uint16_t iRestrNum;
  BOOL16 abDescending[DBIMAXFLDSINKEY];
  uint16_t iUnUsed[16];
};

struct VCHKDesc {
  uint16_t iFldNum;
  BOOL16 bRequired;
  BOOL16 bHasMinVal;     // 0 none, 1 a value, 2 today, 3 now
  BOOL16 bHasMaxVal;
  BOOL16 bHasDefVal;
  DBIVCHK aMinVal;
  DBIVCHK aMaxVal;
  DBIVCHK aDefVal;
  DBIPICT szPict;
  LKUPType elkupType;
  DBIPATH szLkupTblName;
};

struct RINTDesc {
  uint16_t iRintNum;
  DBINAME szRintName;
  RINTType eType;
  DBIPATH szTblName;
  RINTQual eModOp;
  RINTQual eDelOp;
  uint16_t iFldCount;
  DBIKEY aiThisTabFld;
  DBIKEY aiOthTabFld;
};

struct SECDesc {
  uint16_t iSecNum;
  PRVType eprvTable;
  uint16_t iFamRights;
  DBINAME szPassword;
  PRVType aprvFld[DBIMAXFLDSINSEC];
};

// 34-byte packed decimal: precision, sign (0x80) and places (low 6 bits),
// then 32 digits, two to a byte, the first in the high nibble.
struct FMTBcd {
  uint8_t iPrecision;
  uint8_t iSignSpecialPlaces;
  uint8_t iFraction[32];
};

#pragma pack(pop)

static_assert(sizeof(FLDDesc) == 62);
static_assert(sizeof(IDXDesc) == 893);
static_assert(sizeof(VCHKDesc) == 1219);
static_assert(sizeof(RINTDesc) == 373);
static_assert(sizeof(SECDesc) == 1064);
static_assert(sizeof(FMTBcd) == 34);

// A packed record's members may lie at any address: an array's items are
// copied out and in here, never read through a pointer or bound to a
// reference. `k` is below the array's length.
template <typename Record, typename T, size_t N>
T ItemOf(const Record& record, T (Record::*array)[N], size_t k) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(static_cast<const void*>(&(record.*array))) + k * sizeof(T),
              sizeof(T));
  return value;
}

template <typename Record, typename T, size_t N>
void SetItem(Record& record, T (Record::*array)[N], size_t k, std::type_identity_t<T> value) {
  std::memcpy(static_cast<unsigned char*>(static_cast<void*>(&(record.*array))) + k * sizeof(T), &value, sizeof(T));
}

// Cursor properties. Natural alignment: this record stays inside the process.
struct CURProps {
  DBITBLNAME szName;       // the table name the cursor was opened with
  uint16_t iFNameSize;
  DBINAME szTableType;     // "PARADOX"; empty for a list cursor
  uint16_t iFields;
  uint16_t iRecSize;       // bytes of a record buffer (physical layout)
  uint16_t iRecBufSize;
  uint16_t iKeySize;
  uint16_t iIndexes;
  uint16_t iValChecks;
  uint16_t iRefIntChecks;
  uint16_t iBookMarkSize;
  BOOL16 bBookMarkStable;
  DBIOpenMode eOpenMode;
  DBIShareMode eShareMode;
  BOOL16 bIndexed;
  int16_t iSeqNums;
  BOOL16 bSoftDeletes;
  BOOL16 bDeletedOn;
  uint16_t iRefRange;
  XLTMode exltMode;
  uint16_t iRestrVersion;
  BOOL16 bUniDirectional;
  PRVType eprvRights;
  uint16_t iFmlRights;
  uint16_t iPasswords;     // auxiliary passwords
  uint16_t iCodePage;
  BOOL16 bProtected;       // the table has a master password
  uint16_t iTblLevel;
  DBINAME szLangDriver;
  BOOL16 bFieldMap;
  uint16_t iBlockSize;     // bytes
  BOOL16 bStrictRefInt;
  uint16_t iFilters;
  BOOL16 bTempTable;
  uint32_t iRecordCount;
};

// The records of the session's alias lists: text only, so no packing is
// needed to fix their layout.
//
// One alias of engine.cfg (DbiOpenDatabaseList).
struct DBDesc {
  DBINAME szName;          // as the file spells it
  DBIPATH szPhyName;       // its PATH, empty when it has none
};

// One parameter line of an alias (DbiOpenAliasParamList).
struct PARAMDesc {
  DBINAME szName;          // "PATH", "DEFAULT DRIVER", ...
  DBIPATH szValue;
};

// One table's restructure: the wanted structure as lists of records, each
// with a parallel list of operation codes.
struct CRTblDesc {
  DBITBLNAME szTblName;
  DBINAME szTblType;
  DBIPATH szErrTblName;
  DBINAME szUserName;
  DBINAME szPassword;
  BOOL16 bProtected;
  BOOL16 bPack;
  uint16_t iFldCount;
  CROpType* pecrFldOp;
  FLDDesc* pfldDesc;
  uint16_t iIdxCount;
  CROpType* pecrIdxOp;
  IDXDesc* pidxDesc;
  uint16_t iSecRecCount;
  CROpType* pecrSecOp;
  SECDesc* psecDesc;
  uint16_t iValChkCount;
  CROpType* pecrValChkOp;
  VCHKDesc* pvchkDesc;
  uint16_t iRintCount;
  CROpType* pecrRintOp;
  RINTDesc* printDesc;
  uint16_t iOptParams;
  FLDDesc* pfldOptParams;
  void* pOptData;
};

// Where the cursor stands after a fetch.
struct RECProps {
  uint32_t iSeqNum;
  uint32_t iPhyRecNum;
  uint16_t iRecStatus;
  BOOL16 bSeqNumChanged;
  BOOL16 bDeleteFlag;
};

// Engine dates, times and timestamps: the forms Paradox stores.
//   DBIDATE   days, 1 = 1 January of year 1 (proleptic Gregorian)
//   TIME      milliseconds after midnight
//   TIMESTAMP DBIDATE * 86400000 + TIME, as a double
using DBIDATE = int32_t;
using TIME = uint32_t;
using TIMESTAMP = double;

// ---- Sessions, databases, tables -------------------------------------------
// What the session works with: the file system its tables go through and
// the memory a sort may hold (bytes). Tables opened after the call take
// them; a session given none opens no table.
DbiResult DbiInit(vexo::platform::Env* env, size_t sort_buffer_bytes);
// The default session. Passwords unlock encrypted tables at open.
DbiResult DbiAddPassword(const char* pszPassword);
DbiResult DbiDropPassword(const char* pszPassword);
// Opens a database by alias name (engine.cfg) or by directory name.
DbiResult DbiOpenDatabase(const char* pszDbName, hDBIDb* phDb);
// Closes the database and every cursor still open on it; nulls the handle.
DbiResult DbiCloseDatabase(hDBIDb* phDb);
// Opens a table of the database. The driver type ("PARADOX") may be null:
// the name's extension decides, and a name without one gets ".DB".
DbiResult DbiOpenTable(hDBIDb hDb, const char* pszTableName, const char* pszDriverType,
                       DBIShareMode eShareMode, hDBICur* phCursor);
// Writes the cursor's changes and closes it; nulls the handle.
DbiResult DbiCloseCursor(hDBICur* phCursor);
// The directory of the database's tables, as its alias's PATH or its name
// gives it (empty: the working directory), into DBIMAXPATHLEN + 1 bytes; a
// longer one is kDbiOutOfRange, never cut. There is no DbiSetDirectory, so
// bDefault gives the same.
DbiResult DbiGetDirectory(hDBIDb hDb, BOOL16 bDefault, char* pszDir);
// A list of the session's own over the aliases of engine.cfg, one DBDesc
// per alias in file order; it outlives every database until DbiCloseCursor.
// A name or path too long for its field fails the call, naming the alias.
DbiResult DbiOpenDatabaseList(hDBICur* phList);
// A list of the session's own over an alias's parameter lines, one
// PARAMDesc per line in file order; kDbiUnknownDatabase, naming it, for an
// alias the file lacks.
DbiResult DbiOpenAliasParamList(const char* pszAliasName, hDBICur* phList);

// ---- The calls the units make ----------------------------------------------
DbiResult DbiGetCursorProps(hDBICur hCursor, CURProps* pCurProps);
// Fills iFields descriptors.
DbiResult DbiGetFieldDescs(hDBICur hCursor, FLDDesc* pFldDescs);
// Sequence 1..iIndexes; 0 is the cursor's current index (its primary index
// on a keyed table; an all-zero descriptor on a table read in natural order).
DbiResult DbiGetIndexDesc(hDBICur hCursor, uint16_t iIndexSeqNo, IDXDesc* pIdxDesc);
// Fills iIndexes descriptors.
DbiResult DbiGetIndexDescs(hDBICur hCursor, IDXDesc* pIdxDescs);
// Sequence 1..iValChecks.
DbiResult DbiGetVchkDesc(hDBICur hCursor, uint16_t iValSeqNo, VCHKDesc* pValDesc);
// Sequence 1..iRefIntChecks.
DbiResult DbiGetRintDesc(hDBICur hCursor, uint16_t iRintSeqNo, RINTDesc* pRintDesc);
// A cursor over the table's auxiliary passwords, one SECDesc per record.
DbiResult DbiOpenSecurityList(hDBIDb hDb, const char* pszTableName, const char* pszDriverType,
                              hDBICur* phSecCur);
DbiResult DbiSetToBegin(hDBICur hCursor);
DbiResult DbiSetToEnd(hDBICur hCursor);
// Moves to the next record: kDbiEof past the last. A list cursor copies its
// record into pRecBuff (when given); a table cursor takes no buffer.
DbiResult DbiGetNextRecord(hDBICur hCursor, DBILockType eLock, void* pRecBuff, RECProps* precProps);
// Moves to the record before: kDbiBof before the first. Buffers as above.
DbiResult DbiGetPriorRecord(hDBICur hCursor, DBILockType eLock, void* pRecBuff, RECProps* precProps);
// The current record, without moving: kDbiNoCurrentRecord when the cursor
// stands before the first or after the last. Buffers as above: on a table
// cursor it only says whether the cursor stands on a record.
DbiResult DbiGetRecord(hDBICur hCursor, DBILockType eLock, void* pRecBuff, RECProps* precProps);
// The records of the table (posted ones included) or of the list.
DbiResult DbiGetRecordCount(hDBICur hCursor, uint32_t* piRecCount);

// ---- Changing records: the calls the class library makes -------------------
// A table cursor keeps one record being edited or inserted; field values
// cross as engine values, texts in the table's own code page whatever the
// translate mode. Changes are written when the cursor closes.
//
// A field (1..iFields) of the record being edited or inserted, else of the
// current record (kDbiNoCurrentRecord when there is none).
DbiResult DbiGetFieldValue(hDBICur hCursor, uint16_t iField, engine::Value* pValue);
// Sets a field of the record being edited or inserted (kDbiNotEditing
// otherwise). A value the field cannot hold is refused when it is posted.
DbiResult DbiPutFieldValue(hDBICur hCursor, uint16_t iField, const engine::Value* pValue);
// Starts editing the current record; nothing happens while already editing.
DbiResult DbiBeginEdit(hDBICur hCursor);
// Starts a new, blank record, dropping an unposted one.
DbiResult DbiBeginInsert(hDBICur hCursor);
// Stores the record being edited or inserted, which becomes current. A new
// record comes after the others until the cursor is closed, when a keyed
// table is written in key order. The first change of a table opened shared
// takes it exclusively, and fails while anyone else has it.
DbiResult DbiPostRecord(hDBICur hCursor);
// Drops the record being edited or inserted; the cursor stays where it was.
DbiResult DbiCancelRecord(hDBICur hCursor);
// Deletes the current record; the one after it becomes current, or none
// after the last. pRecBuf must be null: a table cursor has no buffers.
DbiResult DbiDeleteRecord(hDBICur hCursor, void* pRecBuf);

// The language driver of the cursor's table: an object that lives as long
// as the process.
DbiResult DbiGetLdObj(hDBICur hCursor, void** ppLdObj);
// Converts iLen bytes (0: up to the terminating zero, which is copied too)
// between the table's code page and Windows-1252, one byte for one; a byte
// the other side lacks becomes '?' and sets *pbDataLoss.
DbiResult DbiNativeToAnsi(void* pLdObj, char* pAnsiStr, const char* pNativeStr, uint32_t iLen,
                          BOOL16* pbDataLoss);
DbiResult DbiAnsiToNative(void* pLdObj, char* pNativeStr, const char* pAnsiStr, uint32_t iLen,
                          BOOL16* pbDataLoss);

// curXLTMODE on a cursor: xltFIELD (the default) reports logical field types
// and names in Windows-1252; xltNONE physical types and names as stored.
DbiResult DbiSetProp(hDBIObj hObj, uint32_t iProp, uint32_t iPropValue);
// objDATABASE: the database a cursor belongs to (a database gives itself).
// objSESSION: the default session.
DbiResult DbiGetObjFromObj(hDBIObj hObj, DBIOBJType eObjType, hDBIObj* phObj);

// The user name of this computer's login, at most 15 characters and a zero.
DbiResult DbiGetNetUserName(char* pszNetUserName);

DbiResult DbiBcdFromFloat(const double* piVal, uint16_t iPrecision, uint16_t iPlaces, FMTBcd* pBcd);
DbiResult DbiBcdToFloat(const FMTBcd* pBcd, double* piVal);
DbiResult DbiDateEncode(uint16_t iMon, uint16_t iDay, int16_t iYear, DBIDATE* pdateD);
DbiResult DbiDateDecode(DBIDATE dateD, uint16_t* piMon, uint16_t* piDay, int16_t* piYear);
// iMilSec is seconds * 1000 + milliseconds.
DbiResult DbiTimeEncode(uint16_t iHour, uint16_t iMin, uint16_t iMilSec, TIME* ptimeT);
DbiResult DbiTimeDecode(TIME timeT, uint16_t* piHour, uint16_t* piMin, uint16_t* piMilSec);
DbiResult DbiTimeStampEncode(DBIDATE dateD, TIME timeT, TIMESTAMP* ptsTS);
DbiResult DbiTimeStampDecode(TIMESTAMP tsTS, DBIDATE* pdateD, TIME* ptimeT);

// Built by the index and restructure modules.
DbiResult DbiAddIndex(hDBIDb hDb, hDBICur hCursor, const char* pszTableName,
                      const char* pszDriverType, IDXDesc* pIdxDesc, const char* pszKeyviolName);
// DbiAddIndex for each of `iIdxCount` descriptors in turn, the table read
// once for a run of secondary indexes; stops at the first that fails, those
// before it added. (Ours: the original interface adds one at a time.)
DbiResult DbiAddIndexes(hDBIDb hDb, hDBICur hCursor, uint16_t iIdxCount, IDXDesc* pIdxDescs);
// Gives the table of `hCursor` exactly these indexes, made anew, its old
// index files removed in the same commit: a failure leaves every file as
// it was. A table without index files gets them as DbiAddIndexes gives
// them. `bWhole` false: the list stops before an index that could not be
// described, and only a table without index files is given them. (Ours.)
DbiResult DbiReplaceIndexes(hDBIDb hDb, hDBICur hCursor, uint16_t iIdxCount, IDXDesc* pIdxDescs, BOOL16 bWhole);
DbiResult DbiDoRestructure(hDBIDb hDb, uint16_t iTblDescCount, CRTblDesc* pTblDesc,
                           const char* pszSaveAs, const char* pszKeyviolName,
                           const char* pszProblemsName, BOOL16 bAnalyzeOnly);

// DbiReplaceIndexes and DbiDoRestructure in three steps, so that the long
// part can run on another thread (ours). DbiBegin... does on the caller's
// thread what the call does first (handles looked up, descriptions read,
// the restructured table opened exclusively) and, when that succeeds, gives
// a work in *phWork; DbiRunWork, on any one thread, does the table's own
// work, touching nothing but that table; DbiEndWork, back on the caller's
// thread, does what the call does last and returns what it would have.
// Every work begun is ended once, run or not (not run: the table as it
// was). Works on different tables may run at once.
struct DbiWork;
using hDBIWork = DbiWork*;
DbiResult DbiBeginReplaceIndexes(hDBIDb hDb, hDBICur hCursor, uint16_t iIdxCount, IDXDesc* pIdxDescs,
                                 BOOL16 bWhole, hDBIWork* phWork);
DbiResult DbiBeginDoRestructure(hDBIDb hDb, uint16_t iTblDescCount, CRTblDesc* pTblDesc, const char* pszSaveAs,
                                const char* pszKeyviolName, const char* pszProblemsName, BOOL16 bAnalyzeOnly,
                                hDBIWork* phWork);
void DbiRunWork(hDBIWork hWork);
DbiResult DbiEndWork(hDBIWork hWork);
// What a Paradox table holds by the engine's own rules, for a caller that
// checks a field before it hands a structure over (ours: not in the original
// interface): the lowest table level that holds a field of physical type
// `iFldType` (fldPDXCHAR .. fldPDXBCD), 0 for a type no Paradox table holds;
// and the longest field name.
uint16_t DbiFieldTypeLevel(uint16_t iFldType);
uint16_t DbiMaxFieldNameLen();

// Checks the table file at the host path `pszPath` as it is on disk, not
// through an alias (a backup's copy, for one): its block chain, a keyed
// table's key order, every blob pointer against its .MB, its .VAL, and with
// `bIndexFiles` its index files, through the session's file system (DbiInit).
// What is wrong goes to `pProblems`, one line each naming the file; none
// when all is sound. A failure to look at all is the call's status. (Ours.)
DbiResult DbiVerifyTableFile(const char* pszPath, BOOL16 bIndexFiles, std::vector<std::string>* pProblems);
// Settles what an interrupted write of the table at the host path `pszPath`
// left beside it, as opening it does: a group cut short rolled back, stray
// work files removed. While another program has it open, strays wait, and a
// group cut short is Busy. (Ours.)
DbiResult DbiFinishTableWrites(const char* pszPath);

}  // namespace vexo::dbi
