// The PostgreSQL client (libpq) functions quodra calls, opened on first use
// (platform/lazy/library.h).
#include <libpq-fe.h>

#include "platform/lazy/library.h"

namespace {

// kPq sits in an unnamed namespace, so each *_calls.cpp file has a Library of its own. A command
// that only talks to PostgreSQL opens libpq and none of the other client libraries. A missing
// libpq ends only the commands that call into it, with status 127 at that first call, possibly
// after other work is done, rather than at start-up.
constinit quodra::platform::lazy::Library kPq("libpq.so.5");

}  // namespace

// The second parenthesised list becomes the argument list of the real call word for word, so it
// must name every parameter in order; matching the declared types alone would not catch two
// same-typed arguments swapped. Callback pointers, such as the PQnoticeProcessor given to
// PQsetNoticeProcessor, reach libpq unchanged, and libpq later calls them directly rather than
// through any wrapper here.
QUODRA_LAZY_CALL(kPq, int, PQcancel, (PGcancel *a0, char *a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kPq, void, PQclear, (PGresult *a0), (a0))
QUODRA_LAZY_CALL(kPq, char *, PQcmdStatus, (PGresult *a0), (a0))
QUODRA_LAZY_CALL(kPq, char *, PQcmdTuples, (PGresult *a0), (a0))
QUODRA_LAZY_CALL(kPq, PostgresPollingStatusType, PQconnectPoll, (PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, PGconn *, PQconnectStartParams, (const char *const *a0, const char *const *a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kPq, int, PQconsumeInput, (PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, int, PQenterPipelineMode, (PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, char *, PQerrorMessage, (const PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, int, PQexitPipelineMode, (PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, void, PQfinish, (PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, int, PQflush, (PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, char *, PQfname, (const PGresult *a0, int a1), (a0, a1))
QUODRA_LAZY_CALL(kPq, void, PQfreeCancel, (PGcancel *a0), (a0))
QUODRA_LAZY_CALL(kPq, Oid, PQftype, (const PGresult *a0, int a1), (a0, a1))
QUODRA_LAZY_CALL(kPq, PGcancel *, PQgetCancel, (PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, PGresult *, PQgetResult, (PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, int, PQgetisnull, (const PGresult *a0, int a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kPq, int, PQgetlength, (const PGresult *a0, int a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kPq, char *, PQgetvalue, (const PGresult *a0, int a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kPq, int, PQisBusy, (PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, int, PQnfields, (const PGresult *a0), (a0))
QUODRA_LAZY_CALL(kPq, int, PQntuples, (const PGresult *a0), (a0))
QUODRA_LAZY_CALL(kPq, int, PQpipelineSync, (PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, char *, PQresultErrorField, (const PGresult *a0, int a1), (a0, a1))
QUODRA_LAZY_CALL(kPq, char *, PQresultErrorMessage, (const PGresult *a0), (a0))
QUODRA_LAZY_CALL(kPq, ExecStatusType, PQresultStatus, (const PGresult *a0), (a0))
QUODRA_LAZY_CALL(kPq, int, PQsendPrepare, (PGconn *a0, const char *a1, const char *a2, int a3, const Oid *a4), (a0, a1, a2, a3, a4))
QUODRA_LAZY_CALL(kPq, int, PQsendQuery, (PGconn *a0, const char *a1), (a0, a1))
QUODRA_LAZY_CALL(kPq, int, PQsendQueryParams, (PGconn *a0, const char *a1, int a2, const Oid *a3, const char *const *a4, const int *a5, const int *a6, int a7), (a0, a1, a2, a3, a4, a5, a6, a7))
QUODRA_LAZY_CALL(kPq, PQnoticeProcessor, PQsetNoticeProcessor, (PGconn *a0, PQnoticeProcessor a1, void *a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kPq, int, PQsetnonblocking, (PGconn *a0, int a1), (a0, a1))
QUODRA_LAZY_CALL(kPq, int, PQsocket, (const PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, ConnStatusType, PQstatus, (const PGconn *a0), (a0))
QUODRA_LAZY_CALL(kPq, PGTransactionStatusType, PQtransactionStatus, (const PGconn *a0), (a0))
