// Sample reading for the PII scanner: rows of a stored table read from the
// database the state records as its target.
//
// One connection per scan, opened on the first read and closed when the
// sampler goes; a connection that fails to open is not tried again. Each
// read is one SELECT of the quoted columns from the quoted table with a row
// limit; SampleAll sends the reads of many tables before it reads the
// first answer. The login comes from the client library's own environment
// (PGUSER/PGPASSWORD or the password file for PostgreSQL; for MySQL the
// user the state records and MYSQL_PWD), since the state never records a
// password; SQLite files are opened
// read-only. Error texts never carry a value read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "plan/target.h"
#include "state/state.h"

namespace quodra::platform::sql {
class DB;
struct Rows;
}

namespace quodra::cli::commands {

// The non-null values of each sampled column, as text, in row order.
using ColumnSamples = std::map<std::string, std::vector<std::string>>;

class PIISampler {
 public:
  // Samples from the target `s` records; without one (or when it does not
  // read) every read fails with the reason.
  explicit PIISampler(const state::State& s);
  ~PIISampler();
  PIISampler(const PIISampler&) = delete;
  PIISampler& operator=(const PIISampler&) = delete;

  // Up to `limit` rows of `columns` of `resource`'s table (its stored
  // "schema" and "name", else the resource's name). Fails for a resource of
  // another provider than the target's, an unreachable database or a failed
  // query.
  base::Result<ColumnSamples> Sample(const state::ResourceState& resource,
                                     const std::vector<std::string>& columns, std::int64_t limit);

  // One table's read for SampleAll.
  struct Request {
    const state::ResourceState* resource;
    std::vector<std::string> columns;
  };
  // What Sample gives for each request, in order; the reads of many tables
  // travel together (sql::DB::QueryEach), each still a query of its own
  // that fails alone.
  std::vector<base::Result<ColumnSamples>> SampleAll(const std::vector<Request>& requests,
                                                     std::int64_t limit);

  // The SELECT Sample sends for `columns` of `schema`.`table`, quoted for
  // the target's dialect ("postgres", "mysql", "sqlite").
  static std::string SampleQuery(const std::string& dialect, const std::string& schema,
                                 const std::string& table, const std::vector<std::string>& columns,
                                 std::int64_t limit);

 private:
  void Connect();
  // The query of `columns` of `resource`'s table.
  std::string QueryFor(const state::ResourceState& resource,
                       const std::vector<std::string>& columns, std::int64_t limit) const;
  // Sample's answer for the query's outcome; `last` when no later query
  // was answered on the session.
  base::Result<ColumnSamples> Collect(base::Result<platform::sql::Rows> rows,
                                      const std::vector<std::string>& columns, bool last);

  std::optional<plan::DatabaseTarget> target_;
  base::Error unusable_;  // why no read can be made, when set
  std::unique_ptr<platform::sql::DB> db_;
};

}  // namespace quodra::cli::commands
