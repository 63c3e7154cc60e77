// The provider and resource blocks filled into the templates.
#include <set>
#include <string_view>

#include "base/strings.h"
#include "cli/templates/templates.h"

namespace quodra::cli::templates {

namespace {

// Markers that processTemplateContent replaces in template text; text without them comes out
// unchanged.
constexpr std::string_view kProviderPlaceholder = "{{PROVIDER_BLOCKS}}";
constexpr std::string_view kResourcePlaceholder = "{{RESOURCE_BLOCKS}}";
// Written in place of a placeholder when no known provider contributed a block for it.
constexpr std::string_view kNoConfiguration = "# No configuration needed";

// A provider's password comes from a sensitive variable without a default,
// so that no generated file holds a secret.
constexpr std::string_view kPostgresPasswordVariable = R"qd(variable "postgres_password" {
  type        = string
  sensitive   = true
  description = "PostgreSQL password: set QUODRA_VAR_postgres_password, or put it in the git-ignored .qdvars and pass -f .qdvars"
}

)qd";

// Only postgres and mysql have a password variable. Their provider blocks read
// var.postgres_password and var.mysql_password, which these blocks declare.
constexpr std::string_view kMysqlPasswordVariable = R"qd(variable "mysql_password" {
  type        = string
  sensitive   = true
  description = "MySQL password: set QUODRA_VAR_mysql_password, or put it in the git-ignored .qdvars and pass -f .qdvars"
}

)qd";

// Every provider and resource block ends with a blank line, so consecutive blocks stay separated
// when they are concatenated.
constexpr std::string_view kPostgresProvider = R"qd(provider "postgres" {
  host     = "localhost"
  port     = 5432
  database = "quodra_${var.environment}"
  username = "postgres"
  password = var.postgres_password # Set QUODRA_VAR_postgres_password, or pass the git-ignored .qdvars with -f .qdvars
  sslmode  = "prefer"
}

)qd";

constexpr std::string_view kMysqlProvider = R"qd(provider "mysql" {
  host     = "localhost"
  port     = 3306
  database = "quodra_${var.environment}"
  username = "root"
  password = var.mysql_password # Set QUODRA_VAR_mysql_password, or pass the git-ignored .qdvars with -f .qdvars
}

)qd";

constexpr std::string_view kKafkaProvider = R"qd(provider "kafka" {
  bootstrap_servers   = ["localhost:9092"]
  schema_registry_url = "http://localhost:8081"
}

)qd";

constexpr std::string_view kDagsterProvider = R"qd(provider "dagster" {
  host = "localhost"
  port = 3000
}

)qd";

// Resource names embed var.environment, so one definition yields a different table per
// environment, e.g. users_dev and users_prod.
constexpr std::string_view kPostgresResources = R"qd(# PostgreSQL resources
create "postgres_table" "users" {
  name = "users_${var.environment}"

  column "id" {
    type        = "BIGSERIAL"
    primary_key = true
  }

  column "email" {
    type     = "VARCHAR(255)"
    nullable = false
    unique   = true
  }

  column "created_at" {
    type    = "TIMESTAMPTZ"
    default = "CURRENT_TIMESTAMP"
  }
}

)qd";

constexpr std::string_view kMysqlResources = R"qd(# MySQL resources
create "mysql_table" "users" {
  name = "users_${var.environment}"

  column "id" {
    type           = "BIGINT"
    auto_increment = true
    primary_key    = true
  }

  column "email" {
    type     = "VARCHAR(255)"
    nullable = false
    unique   = true
  }

  column "created_at" {
    type    = "TIMESTAMP"
    default = "CURRENT_TIMESTAMP"
  }
}

)qd";

constexpr std::string_view kKafkaResources = R"qd(# Kafka resources
create "kafka_topic" "user_events" {
  name               = "user-events-${var.environment}"
  partitions         = 6
  replication_factor = 3

  config = {
    "retention.ms"   = "604800000" # 7 days
    "cleanup.policy" = "delete"
  }
}

)qd";

constexpr std::string_view kDagsterResources = R"qd(# Dagster resources
create "dagster_job" "user_pipeline" {
  name        = "user-data-pipeline-${var.environment}"
  description = "Process user data"

  config = {
    source_table = postgres_table.users.name
    target_topic = kafka_topic.user_events.name
  }
}

)qd";

// One row per supported provider name: its optional password variable, its provider block and its
// example resources.
struct KnownProvider {
  std::string_view name;
  std::string_view passwordVariable;  // empty: none
  std::string_view provider;
  std::string_view resources;
};

// A lookup table only; the order of the output follows options.Providers, not this array.
constexpr KnownProvider kKnown[] = {
    {"postgres", kPostgresPasswordVariable, kPostgresProvider, kPostgresResources},
    {"mysql", kMysqlPasswordVariable, kMysqlProvider, kMysqlResources},
    {"kafka", {}, kKafkaProvider, kKafkaResources},
    {"dagster", {}, kDagsterProvider, kDagsterResources},
};

// Linear search with exact, case-sensitive comparison; an unknown name, or one spelled "Postgres",
// gives nullptr.
const KnownProvider* Find(std::string_view name) {
  for (const KnownProvider& p : kKnown) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

// Unknown provider names are skipped without error. For example, providers {"kafka", "oracle"}
// yield only the kafka provider and kafka resources. If every name is unknown, both placeholders
// become the no-configuration comment.
std::string processTemplateContent(const std::string& content, const ProjectOptions& options) {
  std::vector<std::string> providers = options.Providers;
  // No providers chosen means postgres.
  if (providers.empty()) providers.push_back("postgres");

  std::string providerBlocks;
  std::string resourceBlocks;
  // Records names whose password variable was already emitted, so listing postgres twice declares
  // var.postgres_password once.
  std::set<std::string_view> declared;
  for (const std::string& name : providers) {
    const KnownProvider* p = Find(name);
    if (p == nullptr) continue;
    if (!p->passwordVariable.empty() && declared.insert(p->name).second) providerBlocks += p->passwordVariable;
    providerBlocks += p->provider;
    resourceBlocks += p->resources;
  }
  if (providerBlocks.empty()) providerBlocks = kNoConfiguration;
  if (resourceBlocks.empty()) resourceBlocks = kNoConfiguration;

  // The provider placeholder is replaced first, then the resource placeholder is replaced in that
  // result.
  return base::ReplaceAll(base::ReplaceAll(content, kProviderPlaceholder, providerBlocks), kResourcePlaceholder,
                          resourceBlocks);
}

}  // namespace quodra::cli::templates
