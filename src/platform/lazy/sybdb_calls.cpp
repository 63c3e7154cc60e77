// The FreeTDS db-lib (libsybdb) functions quodra calls, opened on first use
// (platform/lazy/library.h).
#define MSDBLIB 1
#include <sybfront.h>
#include <sybdb.h>

#include "platform/lazy/library.h"

namespace {

// The wrappers must match the declarations sybdb.h gives with MSDBLIB defined, so that define has
// to stay above both includes. As in the other files, kSybDB is opened only by the first call into
// one of the functions below.
constinit quodra::platform::lazy::Library kSybDB("libsybdb.so.5");

}  // namespace

// const char a1[] in dbcmd is the same parameter type as const char *, so it matches the header's
// declaration either way. dberrhandle and dbmsghandle hand the handler to the real library, which
// stores and calls it itself, and return whatever the real call returns.
QUODRA_LAZY_CALL(kSybDB, RETCODE, dbanydatecrack, (DBPROCESS * a0, DBDATEREC2 * a1, int a2, const void *a3), (a0, a1, a2, a3))
QUODRA_LAZY_CALL(kSybDB, RETCODE, dbcancel, (DBPROCESS * a0), (a0))
QUODRA_LAZY_CALL(kSybDB, void, dbclose, (DBPROCESS * a0), (a0))
QUODRA_LAZY_CALL(kSybDB, RETCODE, dbcmd, (DBPROCESS * a0, const char a1[]), (a0, a1))
QUODRA_LAZY_CALL(kSybDB, char *, dbcolname, (DBPROCESS * a0, int a1), (a0, a1))
QUODRA_LAZY_CALL(kSybDB, int, dbcoltype, (DBPROCESS * a0, int a1), (a0, a1))
QUODRA_LAZY_CALL(kSybDB, DBINT, dbconvert, (DBPROCESS * a0, int a1, const BYTE * a2, DBINT a3, int a4, BYTE * a5, DBINT a6), (a0, a1, a2, a3, a4, a5, a6))
QUODRA_LAZY_CALL(kSybDB, DBINT, dbcount, (DBPROCESS * a0), (a0))
QUODRA_LAZY_CALL(kSybDB, BYTE *, dbdata, (DBPROCESS * a0, int a1), (a0, a1))
QUODRA_LAZY_CALL(kSybDB, DBINT, dbdatlen, (DBPROCESS * a0, int a1), (a0, a1))
QUODRA_LAZY_CALL(kSybDB, DBBOOL, dbdead, (DBPROCESS * a0), (a0))
QUODRA_LAZY_CALL(kSybDB, EHANDLEFUNC, dberrhandle, (EHANDLEFUNC a0), (a0))
QUODRA_LAZY_CALL(kSybDB, BYTE *, dbgetuserdata, (DBPROCESS * a0), (a0))
QUODRA_LAZY_CALL(kSybDB, RETCODE, dbinit, (), ())
QUODRA_LAZY_CALL(kSybDB, LOGINREC *, dblogin, (), ())
QUODRA_LAZY_CALL(kSybDB, void, dbloginfree, (LOGINREC * a0), (a0))
QUODRA_LAZY_CALL(kSybDB, MHANDLEFUNC, dbmsghandle, (MHANDLEFUNC a0), (a0))
QUODRA_LAZY_CALL(kSybDB, STATUS, dbnextrow, (DBPROCESS * a0), (a0))
QUODRA_LAZY_CALL(kSybDB, int, dbnumcols, (DBPROCESS * a0), (a0))
QUODRA_LAZY_CALL(kSybDB, RETCODE, dbresults, (DBPROCESS * a0), (a0))
QUODRA_LAZY_CALL(kSybDB, void, dbsetifile, (char *a0), (a0))
QUODRA_LAZY_CALL(kSybDB, RETCODE, dbsetlname, (LOGINREC * a0, const char *a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kSybDB, RETCODE, dbsetlogintime, (int a0), (a0))
QUODRA_LAZY_CALL(kSybDB, RETCODE, dbsetlversion, (LOGINREC * a0, BYTE a1), (a0, a1))
QUODRA_LAZY_CALL(kSybDB, RETCODE, dbsettime, (int a0), (a0))
QUODRA_LAZY_CALL(kSybDB, void, dbsetuserdata, (DBPROCESS * a0, BYTE * a1), (a0, a1))
QUODRA_LAZY_CALL(kSybDB, RETCODE, dbsqlexec, (DBPROCESS * a0), (a0))
QUODRA_LAZY_CALL(kSybDB, DBPROCESS *, tdsdbopen, (LOGINREC * a0, const char *a1, int a2), (a0, a1, a2))
