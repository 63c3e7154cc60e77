// The MariaDB client (libmariadb) functions quodra calls, opened on first use
// (platform/lazy/library.h).
#include <mysql.h>

#include "platform/lazy/library.h"

namespace {

// The once_flag inside makes dlopen run exactly once even when several threads make their first
// call together; the others wait in call_once and then see the same handle. Every wrapper in this
// file shares this object, so whichever of them is called first opens libmariadb for all of them.
// The soname goes to dlopen as written, so the library is searched for by the dynamic loader's
// usual rules, and RTLD_LOCAL keeps its symbols out of the lookup for libraries opened later.
constinit quodra::platform::lazy::Library kMariaDB("libmariadb.so.3");

}  // namespace

// Each wrapper keeps the real address in a function-local static, which C++ initialises once while
// making concurrent first callers wait. The dlsym lookup therefore happens on the first call of
// that wrapper only, and later calls cost one indirect call. Because Function ends the process
// when the lookup fails, the static is never left null. The _start and _cont functions are
// separate symbols with separate lookups, so a _cont symbol is first looked up only when an
// operation is first resumed.
QUODRA_LAZY_CALL(kMariaDB, my_ulonglong, mysql_affected_rows, (MYSQL *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, void, mysql_close, (MYSQL *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, unsigned int, mysql_errno, (MYSQL *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, const char *, mysql_error, (MYSQL *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, MYSQL_FIELD *, mysql_fetch_fields, (MYSQL_RES *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, unsigned long *, mysql_fetch_lengths, (MYSQL_RES *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, MYSQL_ROW, mysql_fetch_row, (MYSQL_RES *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, unsigned int, mysql_field_count, (MYSQL *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, void, mysql_free_result, (MYSQL_RES *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, my_socket, mysql_get_socket, (MYSQL *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, unsigned int, mysql_get_timeout_value, (const MYSQL *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, MYSQL *, mysql_init, (MYSQL *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, my_bool, mysql_more_results, (MYSQL *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_next_result_cont, (int *a0, MYSQL *a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_next_result_start, (int *a0, MYSQL *a1), (a0, a1))
QUODRA_LAZY_CALL(kMariaDB, unsigned int, mysql_num_fields, (MYSQL_RES *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_options, (MYSQL *a0, enum mysql_option a1, const void *a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_ping_cont, (int *a0, MYSQL *a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_ping_start, (int *a0, MYSQL *a1), (a0, a1))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_real_connect_cont, (MYSQL **a0, MYSQL *a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_real_connect_start, (MYSQL **a0, MYSQL *a1, const char *a2, const char *a3, const char *a4, const char *a5, unsigned int a6, const char *a7, unsigned long a8), (a0, a1, a2, a3, a4, a5, a6, a7, a8))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_real_query_cont, (int *a0, MYSQL *a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_real_query_start, (int *a0, MYSQL *a1, const char *a2, unsigned long a3), (a0, a1, a2, a3))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_server_init, (int a0, char **a1, char **a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kMariaDB, const char *, mysql_sqlstate, (MYSQL *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, unsigned long long, mysql_stmt_affected_rows, (MYSQL_STMT *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, my_bool, mysql_stmt_bind_param, (MYSQL_STMT * a0, MYSQL_BIND * a1), (a0, a1))
QUODRA_LAZY_CALL(kMariaDB, my_bool, mysql_stmt_bind_result, (MYSQL_STMT * a0, MYSQL_BIND * a1), (a0, a1))
QUODRA_LAZY_CALL(kMariaDB, my_bool, mysql_stmt_close, (MYSQL_STMT * a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, unsigned int, mysql_stmt_errno, (MYSQL_STMT * a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, const char *, mysql_stmt_error, (MYSQL_STMT * a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_stmt_execute_cont, (int *a0, MYSQL_STMT *a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_stmt_execute_start, (int *a0, MYSQL_STMT *a1), (a0, a1))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_stmt_fetch, (MYSQL_STMT *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_stmt_fetch_column, (MYSQL_STMT *a0, MYSQL_BIND *a1, unsigned int a2, unsigned long a3), (a0, a1, a2, a3))
QUODRA_LAZY_CALL(kMariaDB, unsigned int, mysql_stmt_field_count, (MYSQL_STMT *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, MYSQL_STMT *, mysql_stmt_init, (MYSQL *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, unsigned long, mysql_stmt_param_count, (MYSQL_STMT * a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_stmt_prepare_cont, (int *a0, MYSQL_STMT *a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_stmt_prepare_start, (int *a0, MYSQL_STMT *a1, const char *a2, unsigned long a3), (a0, a1, a2, a3))
QUODRA_LAZY_CALL(kMariaDB, MYSQL_RES *, mysql_stmt_result_metadata, (MYSQL_STMT *a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, const char *, mysql_stmt_sqlstate, (MYSQL_STMT * a0), (a0))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_stmt_store_result_cont, (int *a0, MYSQL_STMT *a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_stmt_store_result_start, (int *a0, MYSQL_STMT *a1), (a0, a1))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_store_result_cont, (MYSQL_RES **a0, MYSQL *a1, int a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kMariaDB, int, mysql_store_result_start, (MYSQL_RES **a0, MYSQL *a1), (a0, a1))
QUODRA_LAZY_CALL(kMariaDB, unsigned long, mysql_thread_id, (MYSQL *a0), (a0))
