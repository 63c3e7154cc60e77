#include "cli/commands/scan_pii_sampler.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "plan/ddl.h"
#include "platform/sql/sql.h"
#include "state/backends/sql_names.h"

namespace quodra::cli::commands {

namespace {

// The dialect of a target's provider type; "" for one the sampler cannot
// reach.
std::string DialectOf(const std::string& providerType) {
  const std::string t = base::ToLowerASCII(providerType);
  if (t == "postgres" || t == "postgresql") return "postgres";
  if (t == "mysql" || t == "mariadb") return "mysql";
  if (t == "sqlite" || t == "sqlite3") return "sqlite";
  return "";
}

// PostgreSQL names are quoted the way the planner's statements created
// them (plain names bare, so they fold alike); SQLite, whose names never
// fold, and MySQL always quote.
std::string QuoteFor(const std::string& dialect, const std::string& name) {
  if (dialect == "mysql") return state::backends::QuoteMySQLIdentifier(name);
  if (dialect == "sqlite") return state::backends::QuoteIdentifier(name);
  return plan::QuoteIdentifier(name);
}

const std::string* TextAttribute(const state::ResourceState& resource, const char* key) {
  if (resource.Instances.empty() || !resource.Instances.front().Attributes) return nullptr;
  const auto& attributes = *resource.Instances.front().Attributes;
  auto it = attributes.find(key);
  if (it == attributes.end() || !it->second.is_string() || it->second.as_string().empty()) {
    return nullptr;
  }
  return &it->second.as_string();
}

// A read-only "file:" URI of a SQLite database file, so that sampling
// neither writes to the file nor creates a missing one.
std::string ReadOnlySQLiteURI(const std::string& path) {
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).string();
  if (ec) absolute = path;
  std::string uri = "file:";
  for (char c : absolute) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  return uri + "?mode=ro";
}

bool Sensitive(const std::string& setting) { return setting == plan::kSensitiveSetting; }

// Reads sent together at most, and the rows their limits add up to at most
// (at least one read goes).
constexpr std::size_t kTogetherReads = 100;
constexpr std::int64_t kTogetherRows = 20000;

}  // namespace

PIISampler::PIISampler(const state::State& s) {
  auto recorded = plan::RecordedTarget(s);
  if (!recorded.ok()) {
    unusable_ = base::Error::Wrap(recorded.error(), "failed to read the state's target");
  } else if (!recorded->has_value()) {
    unusable_ = base::Error::New("the state records no target database");
  } else {
    target_ = **recorded;
    if (DialectOf(target_->ProviderType).empty()) {
      unusable_ = base::Error::Format("sampling is not supported for provider {}",
                                      base::Quote(target_->ProviderType));
    } else if (Sensitive(target_->Host) || Sensitive(target_->Database) ||
               target_->PortSensitive) {
      unusable_ = base::Error::New("the state's target is recorded as sensitive");
    }
  }
}

PIISampler::~PIISampler() = default;

std::string PIISampler::SampleQuery(const std::string& dialect, const std::string& schema,
                                    const std::string& table,
                                    const std::vector<std::string>& columns, std::int64_t limit) {
  std::vector<std::string> quoted;
  quoted.reserve(columns.size());
  for (const auto& c : columns) quoted.push_back(QuoteFor(dialect, c));
  std::string from = QuoteFor(dialect, table);
  // A SQLite file has one schema of its own, whatever the project names.
  if (!schema.empty() && dialect != "sqlite") from = QuoteFor(dialect, schema) + "." + from;
  return fmt::format("SELECT {} FROM {} LIMIT {}", base::Join(quoted, ", "), from, limit);
}

void PIISampler::Connect() {
  const plan::DatabaseTarget& t = *target_;
  const std::string dialect = DialectOf(t.ProviderType);
  // One connection for the whole scan, never more.
  platform::sql::PoolLimits one{1, 1, std::chrono::nanoseconds(0)};
  if (dialect == "postgres") {
    std::vector<std::pair<std::string, std::string>> keywords;
    if (!t.Host.empty()) keywords.emplace_back("host", t.Host);
    if (t.Port != 0) keywords.emplace_back("port", std::to_string(t.Port));
    keywords.emplace_back("dbname", t.Database);
    if (!t.SSLMode.empty() && !Sensitive(t.SSLMode)) keywords.emplace_back("sslmode", t.SSLMode);
    keywords.emplace_back("connect_timeout", "10");
    keywords.emplace_back("application_name", "quodra scan pii");
    db_ = platform::sql::OpenPostgres(std::move(keywords), one);
  } else if (dialect == "mysql") {
    platform::sql::MySQLParams p;
    if (!t.Host.empty()) p.host = t.Host;
    if (t.Port != 0) p.port = static_cast<unsigned>(t.Port);
    // The MySQL client has no environment entry for the user: the one the
    // state records is taken (else the client's default, the login name).
    if (!t.User.empty() && !Sensitive(t.User)) p.user = t.User;
    if (const char* pwd = std::getenv("MYSQL_PWD")) p.password = pwd;
    p.database = t.Database;
    p.connectTimeout = std::chrono::seconds(10);
    db_ = platform::sql::OpenMySQL(std::move(p), one);
  } else {
    db_ = platform::sql::OpenSQLite({ReadOnlySQLiteURI(t.Database), 5000}, one);
  }
  // The first query connects.
}

std::string PIISampler::QueryFor(const state::ResourceState& resource,
                                 const std::vector<std::string>& columns,
                                 std::int64_t limit) const {
  const std::string* schema = TextAttribute(resource, "schema");
  const std::string* table = TextAttribute(resource, "name");
  return SampleQuery(DialectOf(target_->ProviderType), schema ? *schema : "",
                     table ? *table : resource.Name, columns, limit);
}

base::Result<ColumnSamples> PIISampler::Collect(base::Result<platform::sql::Rows> rows,
                                                const std::vector<std::string>& columns,
                                                bool last) {
  if (!rows.ok()) {
    if (last && db_->openConnections() == 0) {
      // No session could be opened: later tables are not tried again.
      db_.reset();
      unusable_ = base::Error::Wrap(rows.error(), "failed to connect to the target database");
      return unusable_;
    }
    return base::Error::Wrap(rows.error(), "failed to read sample rows");
  }
  // Gathered column by column (a column named twice into its first place,
  // in row order), then handed to the map whole.
  std::vector<std::size_t> place(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    place[i] = static_cast<std::size_t>(
        std::find(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(i), columns[i]) -
        columns.begin());
  }
  std::vector<std::vector<std::string>> values(columns.size());
  for (auto& row : rows->rows) {
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      if (!row[i]) continue;
      auto& column = values[place[i]];
      if (column.empty()) column.reserve(rows->rows.size());
      column.push_back(std::move(*row[i]));
    }
  }
  ColumnSamples samples;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!values[i].empty()) samples[columns[i]] = std::move(values[i]);
  }
  return samples;
}

base::Result<ColumnSamples> PIISampler::Sample(const state::ResourceState& resource,
                                               const std::vector<std::string>& columns,
                                               std::int64_t limit) {
  if (unusable_) return unusable_;
  if (resource.Provider != target_->ProviderType) {
    return base::Error::Format("resource provider {} is not the target's provider {}",
                               base::Quote(resource.Provider), base::Quote(target_->ProviderType));
  }
  if (!db_) Connect();
  return Collect(db_->Query(base::Context::Background(), QueryFor(resource, columns, limit)),
                 columns, true);
}

std::vector<base::Result<ColumnSamples>> PIISampler::SampleAll(const std::vector<Request>& requests,
                                                               std::int64_t limit) {
  std::vector<std::optional<base::Result<ColumnSamples>>> done(requests.size());
  std::size_t next = 0;
  while (next < requests.size()) {
    // The next reads to send together; a request refused without a read
    // (another provider's table, an unusable target) is answered at once.
    std::vector<std::size_t> together;
    std::vector<std::string> queries;
    std::int64_t rows = 0;
    for (; next < requests.size() && together.size() < kTogetherReads; ++next) {
      const Request& r = requests[next];
      if (unusable_ || r.resource->Provider != target_->ProviderType) {
        done[next] = Sample(*r.resource, r.columns, limit);
        continue;
      }
      if (!together.empty() && rows > kTogetherRows - limit) break;
      together.push_back(next);
      queries.push_back(QueryFor(*r.resource, r.columns, limit));
      rows += limit;
    }
    if (together.empty()) continue;
    if (!db_) Connect();
    auto answers = db_->QueryEach(base::Context::Background(), queries);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      done[together[i]] = Collect(std::move(answers[i]), requests[together[i]].columns,
                                  i + 1 == answers.size());
    }
    // Reads left unanswered by a lost session go on their own.
    for (std::size_t i = answers.size(); i < together.size(); ++i) {
      const Request& r = requests[together[i]];
      done[together[i]] = Sample(*r.resource, r.columns, limit);
    }
  }
  std::vector<base::Result<ColumnSamples>> out;
  out.reserve(done.size());
  for (auto& d : done) out.push_back(std::move(*d));
  return out;
}

}  // namespace quodra::cli::commands
