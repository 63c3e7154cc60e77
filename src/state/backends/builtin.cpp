/*
 * Hands each kind of state backend built into the program to the caller's `registerKind` callback.
 * Each kind goes in as its type name paired with a factory lambda, and that lambda builds a new,
 * unconfigured backend each time the registry calls it.
 */
#include "state/backends/builtin.h"

#include "log/logger.h"
#include "state/backends/azure_backend.h"
#include "state/backends/corvelstrand_backend.h"
#include "state/backends/dynamodb_backend.h"
#include "state/backends/gcs_backend.h"
#include "state/backends/local_backend.h"
#include "state/backends/mysql_backend.h"
#include "state/backends/postgres_backend.h"
#include "state/backends/s3_backend.h"
#include "state/backends/sqlite_backend.h"

namespace quodra::state::backends {

void RegisterBuiltinBackends(
    const std::function<void(const BackendType&, BackendFactory)>& registerKind) {
  log::Debug("Registering state backends");
  // The order of these calls is the registration order that the header promises. No backend is
  // built here, only when a registered factory runs.
  registerKind(kLocalBackendType, [] { return NewLocalBackend(); });
  registerKind(kPostgresBackendType, [] { return NewPostgresBackend(); });
  registerKind(kMySQLBackendType, [] { return NewMySQLBackend(); });
  registerKind(kSQLiteBackendType, [] { return NewSQLiteBackend(); });
  registerKind(kDynamoDBBackendType, [] { return NewDynamoDBBackend(); });
  registerKind(kS3BackendType, [] { return NewS3Backend(); });
  registerKind(kAzureBackendType, [] { return NewAzureBackend(); });
  registerKind(kGCSBackendType, [] { return NewGCSBackend(); });
  registerKind(kCorvelStrandBackendType, [] { return NewCorvelStrandBackend(); });
  log::Debug("State backends registered successfully");
}

}  // namespace quodra::state::backends
