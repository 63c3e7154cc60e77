/*
 * Maps each record of the state enrichment block to its JSON keys, then exposes encode, stream and
 * decode entry points for the whole block and encoders for a few single records. Each
 * QUODRA_JSON_FIELDS table pairs a snake_case key with a member pointer and marks the entry Always
 * or OmitEmpty. The generic base templates are instantiated with these record types. Tables for
 * inner records come first, and StateEnrichment, the outermost record, comes last. A key string
 * changed here changes the JSON form for every entry point at the bottom of the file.
 */
#include "state/enrichment_json.h"

#include "base/json_fields.h"

namespace quodra::state {

// Keys follow the member names in snake case: PIIType becomes "pii_type" and IsEncrypted becomes
// "is_encrypted". Only encryption_type and sample_values are marked OmitEmpty in this record.
QUODRA_JSON_FIELDS(PIIClassification,
    Always("column_name", &T::ColumnName), Always("table_name", &T::TableName),
    Always("provider", &T::Provider), Always("data_type", &T::DataType),
    Always("pii_type", &T::PIIType), Always("confidence", &T::Confidence),
    Always("is_encrypted", &T::IsEncrypted), OmitEmpty("encryption_type", &T::EncryptionType),
    OmitEmpty("sample_values", &T::SampleValues), Always("detected_at", &T::DetectedAt));

// column_classifications carries the per-column records. The counts, such as total_pii_columns,
// are stored as given and are not recomputed from that list here.
QUODRA_JSON_FIELDS(PIIScanResult,
    Always("total_tables_scanned", &T::TotalTablesScanned),
    Always("tables_with_pii", &T::TablesWithPII), Always("total_pii_columns", &T::TotalPIIColumns),
    Always("column_classifications", &T::ColumnClassifications),
    Always("risk_level", &T::RiskLevel), Always("compliance_impact", &T::ComplianceImpact),
    Always("scanned_at", &T::ScannedAt), Always("scan_duration", &T::ScanDuration),
    Always("covered_providers", &T::CoveredProviders));

// Every key in a vulnerability is marked Always, including remediation.
QUODRA_JSON_FIELDS(SecurityVulnerability,
    Always("type", &T::Type), Always("severity", &T::Severity), Always("resource", &T::Resource),
    Always("provider", &T::Provider), Always("description", &T::Description),
    Always("remediation", &T::Remediation));

// user is the only OmitEmpty key of an access-control issue. permissions is marked Always.
QUODRA_JSON_FIELDS(AccessControlIssue,
    Always("type", &T::Type), Always("resource", &T::Resource), OmitEmpty("user", &T::User),
    Always("permissions", &T::Permissions), Always("severity", &T::Severity));

// The two issue lists are marked differently: vulnerabilities is Always and access_control_issues
// is OmitEmpty.
QUODRA_JSON_FIELDS(SecurityScanResult,
    Always("vulnerability_count", &T::VulnerabilityCount),
    Always("vulnerabilities", &T::Vulnerabilities), Always("security_score", &T::SecurityScore),
    Always("encryption_coverage", &T::EncryptionCoverage),
    OmitEmpty("access_control_issues", &T::AccessControlIssues),
    Always("scanned_at", &T::ScannedAt));

// The three compliance records mark every key Always. last_assessed and next_assessment are two
// separate time keys of one framework.
QUODRA_JSON_FIELDS(ComplianceFramework,
    Always("name", &T::Name), Always("score", &T::Score), Always("status", &T::Status),
    Always("requirements", &T::Requirements), Always("last_assessed", &T::LastAssessed),
    Always("next_assessment", &T::NextAssessment));

QUODRA_JSON_FIELDS(ComplianceGap,
    Always("framework", &T::Framework), Always("requirement", &T::Requirement),
    Always("gap", &T::Gap), Always("impact", &T::Impact), Always("resources", &T::Resources));

QUODRA_JSON_FIELDS(ComplianceScanResult,
    Always("frameworks", &T::Frameworks), Always("overall_score", &T::OverallScore),
    Always("critical_gaps", &T::CriticalGaps), Always("recommendations", &T::Recommendations),
    Always("scanned_at", &T::ScannedAt));

// column is the one OmitEmpty key of a quality issue. count and percentage are kept as separate
// keys and neither is derived from the other here.
QUODRA_JSON_FIELDS(DataQualityIssue,
    Always("type", &T::Type), Always("table", &T::Table), OmitEmpty("column", &T::Column),
    Always("provider", &T::Provider), Always("severity", &T::Severity), Always("count", &T::Count),
    Always("percentage", &T::Percentage), Always("description", &T::Description));

QUODRA_JSON_FIELDS(SchemaInconsistency,
    Always("table_name", &T::TableName), Always("providers", &T::Providers),
    Always("differences", &T::Differences), Always("impact", &T::Impact));

// table_quality is Always and schema_inconsistencies is OmitEmpty.
QUODRA_JSON_FIELDS(DataQualityScanResult,
    Always("overall_score", &T::OverallScore), Always("table_quality", &T::TableQuality),
    Always("quality_issues", &T::QualityIssues),
    OmitEmpty("schema_inconsistencies", &T::SchemaInconsistencies),
    Always("scanned_at", &T::ScannedAt));

// All four scan kinds are marked OmitEmpty and last_scanned_at is Always, so a value with only
// some scans set has a different key set from one with all four.
QUODRA_JSON_FIELDS(ScanResults,
    OmitEmpty("pii", &T::PII), OmitEmpty("security", &T::Security),
    OmitEmpty("compliance", &T::Compliance), OmitEmpty("data_quality", &T::DataQuality),
    Always("last_scanned_at", &T::LastScannedAt));

// usage is the only OmitEmpty key of a trend point.
QUODRA_JSON_FIELDS(CostTrendPoint,
    Always("date", &T::Date), Always("cost", &T::Cost), OmitEmpty("usage", &T::Usage));

// All eleven keys are Always. current_cost, optimized_cost, savings and savings_percent are each
// stored as given; nothing here computes savings from the two costs.
QUODRA_JSON_FIELDS(CostOptimization,
    Always("type", &T::Type), Always("resource", &T::Resource), Always("provider", &T::Provider),
    Always("current_cost", &T::CurrentCost), Always("optimized_cost", &T::OptimizedCost),
    Always("savings", &T::Savings), Always("savings_percent", &T::SavingsPercent),
    Always("effort", &T::Effort), Always("risk", &T::Risk), Always("description", &T::Description),
    Always("implementation", &T::Implementation));

// threshold and current are OmitEmpty and the other six keys are Always.
QUODRA_JSON_FIELDS(CostWarning,
    Always("type", &T::Type), Always("resource", &T::Resource), Always("provider", &T::Provider),
    Always("severity", &T::Severity), Always("message", &T::Message),
    OmitEmpty("threshold", &T::Threshold), OmitEmpty("current", &T::Current),
    Always("detected_at", &T::DetectedAt));

// The two cost_by_ maps are Always. cost_trends, optimization_suggestions, warnings and
// projected_costs are OmitEmpty.
QUODRA_JSON_FIELDS(CostAnalysis,
    Always("total_monthly_cost", &T::TotalMonthlyCost),
    Always("cost_by_provider", &T::CostByProvider),
    Always("cost_by_resource_type", &T::CostByResourceType),
    OmitEmpty("cost_trends", &T::CostTrends),
    OmitEmpty("optimization_suggestions", &T::OptimizationSuggestions),
    OmitEmpty("warnings", &T::Warnings), Always("analyzed_at", &T::AnalyzedAt),
    OmitEmpty("projected_costs", &T::ProjectedCosts));

// Both coordinates are Always. A LineageNode can leave the whole position out through its own
// OmitEmpty entry below.
QUODRA_JSON_FIELDS(NodePosition, Always("x", &T::X), Always("y", &T::Y));

QUODRA_JSON_FIELDS(LineageNode,
    Always("id", &T::ID), Always("type", &T::Type), Always("name", &T::Name),
    Always("provider", &T::Provider), Always("resource_type", &T::ResourceType),
    Always("category", &T::Category), OmitEmpty("metadata", &T::Metadata),
    OmitEmpty("position", &T::Position));

// label, metadata and weight are OmitEmpty. source and target are stored as given and are not
// checked against node ids here.
QUODRA_JSON_FIELDS(LineageEdge,
    Always("id", &T::ID), Always("source", &T::Source), Always("target", &T::Target),
    Always("type", &T::Type), OmitEmpty("label", &T::Label), Always("direction", &T::Direction),
    OmitEmpty("metadata", &T::Metadata), OmitEmpty("weight", &T::Weight));

// total_nodes and total_edges are keys of their own beside the nodes and edges lists and are
// written as stored. critical_paths is OmitEmpty.
QUODRA_JSON_FIELDS(LineageGraph,
    Always("nodes", &T::Nodes), Always("edges", &T::Edges),
    Always("cross_provider", &T::CrossProvider), Always("depth", &T::Depth),
    Always("total_nodes", &T::TotalNodes), Always("total_edges", &T::TotalEdges),
    Always("generated_at", &T::GeneratedAt), OmitEmpty("critical_paths", &T::CriticalPaths));

// config is the only OmitEmpty key of an applied policy.
QUODRA_JSON_FIELDS(AppliedPolicy,
    Always("policy_id", &T::PolicyID), Always("policy_name", &T::PolicyName),
    Always("type", &T::Type), Always("status", &T::Status), Always("applied_at", &T::AppliedAt),
    Always("resources", &T::Resources), OmitEmpty("config", &T::Config));

// The RBAC records: their OmitEmpty keys are a user's email and last_login and a permission's
// description. Everything else, including the role and user lists, is Always.
QUODRA_JSON_FIELDS(RBACRole,
    Always("id", &T::ID), Always("name", &T::Name), Always("permissions", &T::Permissions),
    Always("users", &T::Users), Always("created_at", &T::CreatedAt));

QUODRA_JSON_FIELDS(RBACUser,
    Always("id", &T::ID), Always("username", &T::Username), OmitEmpty("email", &T::Email),
    Always("roles", &T::Roles), Always("active", &T::Active), Always("created_at", &T::CreatedAt),
    OmitEmpty("last_login", &T::LastLogin));

QUODRA_JSON_FIELDS(RBACPermission,
    Always("id", &T::ID), Always("name", &T::Name), OmitEmpty("description", &T::Description),
    Always("resources", &T::Resources), Always("actions", &T::Actions),
    Always("created_at", &T::CreatedAt));

QUODRA_JSON_FIELDS(RBACConfig,
    Always("roles", &T::Roles), Always("users", &T::Users), Always("permissions", &T::Permissions),
    Always("updated_at", &T::UpdatedAt));

// resolved_at is OmitEmpty while detected_at is Always.
QUODRA_JSON_FIELDS(PolicyViolation,
    Always("violation_id", &T::ViolationID), Always("policy_id", &T::PolicyID),
    Always("policy_name", &T::PolicyName), Always("resource", &T::Resource),
    Always("provider", &T::Provider), Always("severity", &T::Severity),
    Always("status", &T::Status), Always("message", &T::Message),
    Always("detected_at", &T::DetectedAt), OmitEmpty("resolved_at", &T::ResolvedAt));

// Three governance keys are OmitEmpty: rbac_configuration, violations and data_classifications.
QUODRA_JSON_FIELDS(GovernanceData,
    Always("policies_applied", &T::PoliciesApplied),
    OmitEmpty("rbac_configuration", &T::RBACConfiguration),
    Always("compliance_status", &T::ComplianceStatus), OmitEmpty("violations", &T::Violations),
    Always("last_compliance_check", &T::LastComplianceCheck),
    Always("governance_score", &T::GovernanceScore),
    OmitEmpty("data_classifications", &T::DataClassifications));

// All ten keys of a resource's performance are marked Always.
QUODRA_JSON_FIELDS(ResourcePerformance,
    Always("resource_name", &T::ResourceName), Always("resource_type", &T::ResourceType),
    Always("provider", &T::Provider), Always("metrics", &T::Metrics),
    Always("utilization", &T::Utilization), Always("response_time", &T::ResponseTime),
    Always("throughput", &T::Throughput), Always("error_rate", &T::ErrorRate),
    Always("last_updated", &T::LastUpdated), Always("health_score", &T::HealthScore));

QUODRA_JSON_FIELDS(ProviderPerformance,
    Always("provider_name", &T::ProviderName), Always("provider_type", &T::ProviderType),
    Always("resource_count", &T::ResourceCount), Always("avg_response_time", &T::AvgResponseTime),
    Always("avg_throughput", &T::AvgThroughput), Always("avg_error_rate", &T::AvgErrorRate),
    Always("availability", &T::Availability), Always("health_score", &T::HealthScore));

QUODRA_JSON_FIELDS(OverallPerformanceMetrics,
    Always("total_resources", &T::TotalResources), Always("total_providers", &T::TotalProviders),
    Always("avg_response_time", &T::AvgResponseTime),
    Always("overall_throughput", &T::OverallThroughput),
    Always("overall_error_rate", &T::OverallErrorRate), Always("system_health", &T::SystemHealth),
    Always("uptime", &T::Uptime));

// Bottleneck and recommendation records mark every key Always. In PerformanceData below, both
// lists are OmitEmpty.
QUODRA_JSON_FIELDS(PerformanceBottleneck,
    Always("type", &T::Type), Always("resource", &T::Resource), Always("provider", &T::Provider),
    Always("severity", &T::Severity), Always("impact", &T::Impact),
    Always("description", &T::Description), Always("detected_at", &T::DetectedAt));

QUODRA_JSON_FIELDS(PerformanceRecommendation,
    Always("type", &T::Type), Always("resource", &T::Resource), Always("provider", &T::Provider),
    Always("priority", &T::Priority), Always("impact_score", &T::ImpactScore),
    Always("effort", &T::Effort), Always("description", &T::Description),
    Always("implementation", &T::Implementation), Always("generated_at", &T::GeneratedAt));

QUODRA_JSON_FIELDS(PerformanceData,
    Always("resource_performance", &T::ResourcePerformance),
    Always("provider_performance", &T::ProviderPerformance),
    Always("overall_metrics", &T::OverallMetrics), OmitEmpty("bottlenecks", &T::Bottlenecks),
    OmitEmpty("recommendations", &T::Recommendations), Always("collected_at", &T::CollectedAt),
    Always("collection_duration", &T::CollectionDuration));

// Outermost table: each of the five sections is OmitEmpty and last_enriched_at is Always, so a
// block with no sections set still has that key marked for output.
QUODRA_JSON_FIELDS(StateEnrichment,
    OmitEmpty("scan_results", &T::ScanResults), OmitEmpty("cost_analysis", &T::CostAnalysis),
    OmitEmpty("lineage_graph", &T::LineageGraph), OmitEmpty("governance", &T::Governance),
    OmitEmpty("performance", &T::Performance), Always("last_enriched_at", &T::LastEnrichedAt),
    OmitEmpty("enrichment_flags", &T::EnrichmentFlags));

// Builds the whole block as an in-memory JSON tree. StreamJSON below writes the same block to a
// JsonStream instead of returning a tree.
nlohmann::ordered_json EncodeJSON(const StateEnrichment& e) {
  return base::EncodeJSON<StateEnrichment>(e);
}

void StreamJSON(base::JsonStream& s, const StateEnrichment& e) {
  base::StreamJSON<StateEnrichment>(s, e);
}

// Fills e from the reader through the StateEnrichment table, the same type the two encoders above
// use.
void DecodeJSON(base::JsonReader& r, StateEnrichment& e) {
  base::DecodeJSON<StateEnrichment>(r, e);
}

// Single-record encoders for callers that hold these records outside a StateEnrichment. There are
// no matching decoders for them in this file.
nlohmann::ordered_json EncodeJSON(const CostOptimization& v) {
  return base::EncodeJSON<CostOptimization>(v);
}
nlohmann::ordered_json EncodeJSON(const CostWarning& v) { return base::EncodeJSON<CostWarning>(v); }
nlohmann::ordered_json EncodeJSON(const LineageNode& v) { return base::EncodeJSON<LineageNode>(v); }
nlohmann::ordered_json EncodeJSON(const LineageEdge& v) { return base::EncodeJSON<LineageEdge>(v); }
nlohmann::ordered_json EncodeJSON(const LineageGraph& v) { return base::EncodeJSON<LineageGraph>(v); }

}  // namespace quodra::state
