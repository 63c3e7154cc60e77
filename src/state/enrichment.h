// The enrichment block the scanners keep under the state's metadata key
// "enrichment": scan results, cost analysis, lineage graph and the members
// no scanner fills yet (security, compliance, data quality, governance,
// performance). Plain values; their JSON form lives in state_json.h.
//
// Members written as optional (std::optional) or marked "omitted when empty"
// in state_json's field tables are left out of the JSON when empty; every
// other member is always written.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/value.h"

namespace quodra::state {

using Duration = std::chrono::nanoseconds;
using Strings = std::vector<std::string>;
using ValueMap = base::Value::Map;

struct PIIClassification {
  std::string ColumnName;
  std::string TableName;
  std::string Provider;
  std::string DataType;
  std::string PIIType;
  double Confidence = 0;
  bool IsEncrypted = false;
  std::string EncryptionType;  // omitted when empty
  Strings SampleValues;        // omitted when empty
  base::Time DetectedAt;
};

struct PIIScanResult {
  std::int64_t TotalTablesScanned = 0;
  Strings TablesWithPII;
  std::int64_t TotalPIIColumns = 0;
  std::map<std::string, PIIClassification> ColumnClassifications;
  std::string RiskLevel;
  std::map<std::string, bool> ComplianceImpact;
  base::Time ScannedAt;
  Duration ScanDuration{0};
  Strings CoveredProviders;
};

struct SecurityVulnerability {
  std::string Type, Severity, Resource, Provider, Description, Remediation;
};

struct AccessControlIssue {
  std::string Type;
  std::string Resource;
  std::string User;  // omitted when empty
  Strings Permissions;
  std::string Severity;
};

struct SecurityScanResult {
  std::int64_t VulnerabilityCount = 0;
  std::vector<SecurityVulnerability> Vulnerabilities;
  double SecurityScore = 0;
  double EncryptionCoverage = 0;
  std::vector<AccessControlIssue> AccessControlIssues;  // omitted when empty
  base::Time ScannedAt;
};

struct ComplianceFramework {
  std::string Name;
  double Score = 0;
  std::string Status;
  std::map<std::string, std::string> Requirements;
  base::Time LastAssessed;
  base::Time NextAssessment;
};

struct ComplianceGap {
  std::string Framework, Requirement, Gap, Impact;
  Strings Resources;
};

struct ComplianceScanResult {
  std::map<std::string, ComplianceFramework> Frameworks;
  double OverallScore = 0;
  std::vector<ComplianceGap> CriticalGaps;
  Strings Recommendations;
  base::Time ScannedAt;
};

struct DataQualityIssue {
  std::string Type;
  std::string Table;
  std::string Column;  // omitted when empty
  std::string Provider;
  std::string Severity;
  std::int64_t Count = 0;
  double Percentage = 0;
  std::string Description;
};

struct SchemaInconsistency {
  std::string TableName;
  Strings Providers;
  std::map<std::string, std::string> Differences;
  std::string Impact;
};

struct DataQualityScanResult {
  double OverallScore = 0;
  std::map<std::string, double> TableQuality;
  std::vector<DataQualityIssue> QualityIssues;
  std::vector<SchemaInconsistency> SchemaInconsistencies;  // omitted when empty
  base::Time ScannedAt;
};

struct ScanResults {
  std::optional<PIIScanResult> PII;
  std::optional<SecurityScanResult> Security;
  std::optional<ComplianceScanResult> Compliance;
  std::optional<DataQualityScanResult> DataQuality;
  base::Time LastScannedAt;
};

struct CostTrendPoint {
  base::Time Date;
  double Cost = 0;
  double Usage = 0;  // omitted when zero
};

struct CostOptimization {
  std::string Type, Resource, Provider;
  double CurrentCost = 0, OptimizedCost = 0, Savings = 0, SavingsPercent = 0;
  std::string Effort, Risk, Description, Implementation;
};

struct CostWarning {
  std::string Type, Resource, Provider, Severity, Message;
  double Threshold = 0;  // omitted when zero
  double Current = 0;    // omitted when zero
  base::Time DetectedAt;
};

struct CostAnalysis {
  double TotalMonthlyCost = 0;
  std::map<std::string, double> CostByProvider;
  std::map<std::string, double> CostByResourceType;
  std::vector<CostTrendPoint> CostTrends;                 // omitted when empty
  std::vector<CostOptimization> OptimizationSuggestions;  // omitted when empty
  std::vector<CostWarning> Warnings;                      // omitted when empty
  base::Time AnalyzedAt;
  std::map<std::string, double> ProjectedCosts;  // omitted when empty
};

struct NodePosition {
  std::int64_t X = 0;
  std::int64_t Y = 0;
};

struct LineageNode {
  std::string ID, Type, Name, Provider, ResourceType, Category;
  ValueMap Metadata;  // omitted when empty
  std::optional<NodePosition> Position;
};

struct LineageEdge {
  std::string ID, Source, Target, Type;
  std::string Label;  // omitted when empty
  std::string Direction;
  ValueMap Metadata;  // omitted when empty
  double Weight = 0;  // omitted when zero
};

struct LineageGraph {
  std::vector<LineageNode> Nodes;
  std::vector<LineageEdge> Edges;
  bool CrossProvider = false;
  std::int64_t Depth = 0;
  std::int64_t TotalNodes = 0;
  std::int64_t TotalEdges = 0;
  base::Time GeneratedAt;
  std::vector<Strings> CriticalPaths;  // omitted when empty
};

struct AppliedPolicy {
  std::string PolicyID, PolicyName, Type, Status;
  base::Time AppliedAt;
  Strings Resources;
  ValueMap Config;  // omitted when empty
};

struct RBACRole {
  std::string ID, Name;
  Strings Permissions;
  Strings Users;
  base::Time CreatedAt;
};

struct RBACUser {
  std::string ID, Username;
  std::string Email;  // omitted when empty
  Strings Roles;
  bool Active = false;
  base::Time CreatedAt;
  std::optional<base::Time> LastLogin;
};

struct RBACPermission {
  std::string ID, Name;
  std::string Description;  // omitted when empty
  Strings Resources;
  Strings Actions;
  base::Time CreatedAt;
};

struct RBACConfig {
  std::vector<RBACRole> Roles;
  std::vector<RBACUser> Users;
  std::vector<RBACPermission> Permissions;
  base::Time UpdatedAt;
};

struct PolicyViolation {
  std::string ViolationID, PolicyID, PolicyName, Resource, Provider, Severity, Status, Message;
  base::Time DetectedAt;
  std::optional<base::Time> ResolvedAt;
};

struct GovernanceData {
  std::vector<AppliedPolicy> PoliciesApplied;
  std::optional<RBACConfig> RBACConfiguration;
  std::map<std::string, std::string> ComplianceStatus;
  std::vector<PolicyViolation> Violations;  // omitted when empty
  base::Time LastComplianceCheck;
  double GovernanceScore = 0;
  std::map<std::string, std::string> DataClassifications;  // omitted when empty
};

struct ResourcePerformance {
  std::string ResourceName, ResourceType, Provider;
  std::map<std::string, double> Metrics;
  double Utilization = 0;
  Duration ResponseTime{0};
  double Throughput = 0;
  double ErrorRate = 0;
  base::Time LastUpdated;
  double HealthScore = 0;
};

struct ProviderPerformance {
  std::string ProviderName, ProviderType;
  std::int64_t ResourceCount = 0;
  Duration AvgResponseTime{0};
  double AvgThroughput = 0, AvgErrorRate = 0, Availability = 0, HealthScore = 0;
};

struct OverallPerformanceMetrics {
  std::int64_t TotalResources = 0, TotalProviders = 0;
  Duration AvgResponseTime{0};
  double OverallThroughput = 0, OverallErrorRate = 0, SystemHealth = 0;
  Duration Uptime{0};
};

struct PerformanceBottleneck {
  std::string Type, Resource, Provider, Severity;
  double Impact = 0;
  std::string Description;
  base::Time DetectedAt;
};

struct PerformanceRecommendation {
  std::string Type, Resource, Provider, Priority;
  double ImpactScore = 0;
  std::string Effort, Description, Implementation;
  base::Time GeneratedAt;
};

struct PerformanceData {
  std::map<std::string, state::ResourcePerformance> ResourcePerformance;
  std::map<std::string, state::ProviderPerformance> ProviderPerformance;
  std::optional<OverallPerformanceMetrics> OverallMetrics;  // null when absent
  std::vector<PerformanceBottleneck> Bottlenecks;           // omitted when empty
  std::vector<PerformanceRecommendation> Recommendations;   // omitted when empty
  base::Time CollectedAt;
  Duration CollectionDuration{0};
};

struct StateEnrichment {
  std::optional<state::ScanResults> ScanResults;
  std::optional<state::CostAnalysis> CostAnalysis;
  std::optional<state::LineageGraph> LineageGraph;
  std::optional<GovernanceData> Governance;
  std::optional<PerformanceData> Performance;
  base::Time LastEnrichedAt;
  Strings EnrichmentFlags;  // omitted when empty; each flag at most once
};

}  // namespace quodra::state
