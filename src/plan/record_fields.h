// The field tables that give the plan records and the database-state records
// their JSON form (key order, omitted members), for both directions, through
// the field-table machinery of base/json_fields.h. Included only by .cpp files: it
// pulls in nlohmann/json.hpp.
#pragma once

#include "plan/database_state.h"
#include "plan/plan.h"
#include "base/json_fields.h"

namespace quodra::plan {

// Local shorthand for QUODRA_JSON_FIELDS, undefined after the last table so it does not leak into
// files that include this header. In every table, entry order is JSON member order. Always members
// are written even when empty; OmitEmpty members are left out when empty.
#define QUODRA_PLAN_FIELDS(Type, ...) QUODRA_JSON_FIELDS(Type, __VA_ARGS__)

// schema is the only Resource member left out when empty; a false managed is still written.
QUODRA_PLAN_FIELDS(Resource, Always("type", &T::Type), Always("name", &T::Name),
                   OmitEmpty("schema", &T::Schema), Always("identifier", &T::Identifier),
                   Always("managed", &T::Managed));

// The three counts are always written, even when zero; the sample issues, the value bounds and
// null_count appear only when filled.
QUODRA_PLAN_FIELDS(DataAnalysisResult, Always("total_rows", &T::TotalRows),
                   Always("affected_rows", &T::AffectedRows),
                   Always("affected_percent", &T::AffectedPercent),
                   OmitEmpty("sample_issues", &T::SampleIssues),
                   OmitEmpty("max_value", &T::MaxValue), OmitEmpty("min_value", &T::MinValue),
                   OmitEmpty("null_count", &T::NullCount));

// valid and the four requires_* flags are always written. The warnings list, which receives texts
// such as the planner's analysis-unavailable message, is left out when empty.
QUODRA_PLAN_FIELDS(ValidationResult, Always("valid", &T::Valid),
                   OmitEmpty("warnings", &T::Warnings), OmitEmpty("errors", &T::Errors),
                   OmitEmpty("data_analysis", &T::DataAnalysis),
                   OmitEmpty("suggestions", &T::Suggestions), OmitEmpty("metadata", &T::Metadata),
                   Always("requires_data_check", &T::RequiresDataCheck),
                   Always("requires_backup", &T::RequiresBackup),
                   Always("requires_index_rebuild", &T::RequiresIndexRebuild),
                   Always("requires_downtime", &T::RequiresDowntime));

// Desired has no entry here; the Change overloads at the end of this header handle it.
// dependencies and rollback disappear when empty, so a plan made without IncludeRollback has no
// rollback keys; is_drift is likewise left out when empty.
QUODRA_PLAN_FIELDS(Change, Always("id", &T::ID), Always("type", &T::Type), Always("risk", &T::Risk),
                   Always("category", &T::Category), Always("resource", &T::Resource),
                   Always("action", &T::Action), Always("reason", &T::Reason),
                   Always("sql", &T::SQL), Always("validation", &T::Validation),
                   OmitEmpty("dependencies", &T::Dependencies), OmitEmpty("rollback", &T::Rollback),
                   Always("estimated_duration", &T::EstimatedDuration),
                   OmitEmpty("is_drift", &T::IsDrift));

// The planner's risk warnings pass an empty resource, so their JSON holds only level, message and
// details.
QUODRA_PLAN_FIELDS(Warning, Always("level", &T::Level), Always("message", &T::Message),
                   OmitEmpty("resource", &T::Resource), OmitEmpty("details", &T::Details));

// Every summary member is always written, including the three ChangesBy* members when they have no
// entries.
QUODRA_PLAN_FIELDS(PlanSummary, Always("total_changes", &T::TotalChanges),
                   Always("changes_by_type", &T::ChangesByType),
                   Always("changes_by_risk", &T::ChangesByRisk),
                   Always("changes_by_category", &T::ChangesByCategory),
                   Always("has_destructive", &T::HasDestructive),
                   Always("estimated_duration", &T::EstimatedDuration),
                   Always("requires_approval", &T::RequiresApproval));

// warnings is always written, so a plan without warnings still has the key; metadata is the only
// member that can be missing.
QUODRA_PLAN_FIELDS(Plan, Always("version", &T::Version), Always("timestamp", &T::Timestamp),
                   Always("database", &T::Database), Always("provider", &T::Provider),
                   Always("changes", &T::Changes), Always("warnings", &T::Warnings),
                   Always("summary", &T::Summary), OmitEmpty("metadata", &T::Metadata));

// This is the form GeneratePlan logs as its options record; out_file is the only member dropped
// when empty.
QUODRA_PLAN_FIELDS(PlanOptions, Always("detailed_analysis", &T::DetailedAnalysis),
                   Always("include_rollback", &T::IncludeRollback),
                   Always("output_format", &T::OutputFormat), OmitEmpty("out_file", &T::OutFile),
                   Always("dry_run", &T::DryRun));

// length, precision, scale, default_value and comment are omitted when empty; nullable, the
// identity, primary-key and unique flags, and position are always present.
QUODRA_PLAN_FIELDS(ColumnState, Always("name", &T::Name), Always("data_type", &T::DataType),
                   OmitEmpty("length", &T::Length), OmitEmpty("precision", &T::Precision),
                   OmitEmpty("scale", &T::Scale), Always("nullable", &T::Nullable),
                   OmitEmpty("default_value", &T::DefaultValue),
                   Always("is_identity", &T::IsIdentity),
                   Always("is_primary_key", &T::IsPrimaryKey), Always("is_unique", &T::IsUnique),
                   OmitEmpty("comment", &T::Comment), Always("position", &T::Position));

// Two spellings sit side by side as separate members: ref_table/ref_columns beside
// referenced_table/referenced_columns, and on_delete/on_update beside delete_action/update_action.
// ConvertTableInfoToState fills only the referenced_* and *_action ones.
QUODRA_PLAN_FIELDS(ConstraintState, Always("name", &T::Name), Always("schema", &T::Schema),
                   Always("table", &T::Table), Always("type", &T::Type),
                   Always("columns", &T::Columns), OmitEmpty("ref_table", &T::RefTable),
                   OmitEmpty("ref_columns", &T::RefColumns),
                   OmitEmpty("referenced_table", &T::ReferencedTable),
                   OmitEmpty("referenced_columns", &T::ReferencedColumns),
                   OmitEmpty("on_delete", &T::OnDelete), OmitEmpty("on_update", &T::OnUpdate),
                   OmitEmpty("update_action", &T::UpdateAction),
                   OmitEmpty("delete_action", &T::DeleteAction),
                   OmitEmpty("check_clause", &T::CheckClause), Always("deferrable", &T::Deferrable),
                   Always("init_deferred", &T::InitDeferred), Always("managed", &T::Managed));

// type and where are the only optional members; for an index read by GetCurrentState, type is the
// provider's index method.
QUODRA_PLAN_FIELDS(IndexState, Always("name", &T::Name), Always("schema", &T::Schema),
                   Always("table", &T::Table), Always("columns", &T::Columns),
                   Always("unique", &T::Unique), OmitEmpty("type", &T::Type),
                   OmitEmpty("where", &T::Where), Always("managed", &T::Managed));

// columns, constraints and indexes are always written, so a table with none of them still has all
// three keys.
QUODRA_PLAN_FIELDS(TableState, Always("name", &T::Name), Always("schema", &T::Schema),
                   Always("columns", &T::Columns), Always("constraints", &T::Constraints),
                   Always("indexes", &T::Indexes), OmitEmpty("comment", &T::Comment),
                   Always("managed", &T::Managed));

// Only comment is optional; views read by introspection have an empty comment, so their JSON lacks
// it.
QUODRA_PLAN_FIELDS(ViewState, Always("name", &T::Name), Always("schema", &T::Schema),
                   Always("definition", &T::Definition), OmitEmpty("comment", &T::Comment),
                   Always("managed", &T::Managed));

// The member StorageParams is written under the longer key storage_parameters; the other keys
// follow the member names.
QUODRA_PLAN_FIELDS(MaterializedViewState, Always("name", &T::Name), Always("schema", &T::Schema),
                   Always("definition", &T::Definition), Always("with_data", &T::WithData),
                   OmitEmpty("storage_parameters", &T::StorageParams),
                   OmitEmpty("tablespace", &T::Tablespace),
                   OmitEmpty("refresh_policy", &T::RefreshPolicy),
                   Always("is_populated", &T::IsPopulated), OmitEmpty("comment", &T::Comment),
                   Always("managed", &T::Managed));

// Unlike FunctionState below, a procedure has no return_type; language and comment are optional in
// both.
QUODRA_PLAN_FIELDS(ProcedureState, Always("name", &T::Name), Always("schema", &T::Schema),
                   Always("definition", &T::Definition), OmitEmpty("language", &T::Language),
                   OmitEmpty("comment", &T::Comment), Always("managed", &T::Managed));

QUODRA_PLAN_FIELDS(FunctionState, Always("name", &T::Name), Always("schema", &T::Schema),
                   Always("definition", &T::Definition), Always("return_type", &T::ReturnType),
                   OmitEmpty("language", &T::Language), OmitEmpty("comment", &T::Comment),
                   Always("managed", &T::Managed));

// input_types, state_func and state_type are always written. final_func and init_cond drop out
// when empty, which is how an aggregate without a final function or initial condition appears.
QUODRA_PLAN_FIELDS(AggregateState, Always("name", &T::Name), Always("schema", &T::Schema),
                   Always("definition", &T::Definition), Always("input_types", &T::InputTypes),
                   Always("return_type", &T::ReturnType), Always("state_func", &T::StateFunc),
                   Always("state_type", &T::StateType), OmitEmpty("final_func", &T::FinalFunc),
                   OmitEmpty("init_cond", &T::InitCond), OmitEmpty("comment", &T::Comment),
                   Always("managed", &T::Managed));

// A trigger always carries its table and its events list, written even when the list is empty.
QUODRA_PLAN_FIELDS(TriggerState, Always("name", &T::Name), Always("schema", &T::Schema),
                   Always("table", &T::Table), Always("definition", &T::Definition),
                   Always("events", &T::Events), Always("timing", &T::Timing),
                   OmitEmpty("comment", &T::Comment), Always("managed", &T::Managed));

// Held in DomainState's constraints list rather than stored on its own.
QUODRA_PLAN_FIELDS(DomainConstraintState, Always("name", &T::Name),
                   Always("check_expr", &T::CheckExpr), Always("is_valid", &T::IsValid));

// DomainState and the enum, composite and range records below have no name or schema of their own;
// they appear only inside a TypeState's *_info members.
QUODRA_PLAN_FIELDS(DomainState, Always("base_type", &T::BaseType),
                   Always("is_not_null", &T::IsNotNull),
                   OmitEmpty("default_value", &T::DefaultValue),
                   OmitEmpty("constraints", &T::Constraints),
                   OmitEmpty("collation", &T::Collation));

// Each enum value carries both a sort_key and a position, and both are always written.
QUODRA_PLAN_FIELDS(EnumValueState, Always("label", &T::Label), Always("sort_key", &T::SortKey),
                   Always("position", &T::Position));

QUODRA_PLAN_FIELDS(EnumState, Always("values", &T::Values));

// These records make up CompositeState's attributes list, each with its own position.
QUODRA_PLAN_FIELDS(CompositeAttributeState, Always("name", &T::Name),
                   Always("type_name", &T::TypeName), Always("position", &T::Position),
                   Always("is_not_null", &T::IsNotNull),
                   OmitEmpty("default_value", &T::DefaultValue),
                   OmitEmpty("collation", &T::Collation));

QUODRA_PLAN_FIELDS(CompositeState, Always("attributes", &T::Attributes));

// Only sub_type is required; the opclass, the collation and the two function names are omitted
// when empty.
QUODRA_PLAN_FIELDS(RangeState, Always("sub_type", &T::SubType),
                   OmitEmpty("sub_type_opclass", &T::SubTypeOpClass),
                   OmitEmpty("collation", &T::Collation),
                   OmitEmpty("canonical_func", &T::CanonicalFunc),
                   OmitEmpty("subtype_diff", &T::SubTypeDiff));

// Each of domain_info, enum_info, composite_info and range_info is left out when empty, so a
// type's JSON shows only the ones that are filled.
QUODRA_PLAN_FIELDS(TypeState, Always("name", &T::Name), Always("schema", &T::Schema),
                   Always("kind", &T::Kind), Always("definition", &T::Definition),
                   OmitEmpty("comment", &T::Comment), OmitEmpty("owner", &T::Owner),
                   OmitEmpty("options", &T::Options), OmitEmpty("domain_info", &T::DomainInfo),
                   OmitEmpty("enum_info", &T::EnumInfo),
                   OmitEmpty("composite_info", &T::CompositeInfo),
                   OmitEmpty("range_info", &T::RangeInfo), Always("managed", &T::Managed));

// start, increment, the bounds, cache and cycle are always written; data_type, last_value, owner
// and owned_by appear only when not empty.
QUODRA_PLAN_FIELDS(SequenceState, Always("name", &T::Name), Always("schema", &T::Schema),
                   OmitEmpty("data_type", &T::DataType), Always("start", &T::Start),
                   Always("increment", &T::Increment), Always("min_value", &T::MinValue),
                   Always("max_value", &T::MaxValue), Always("cache", &T::Cache),
                   Always("cycle", &T::Cycle), OmitEmpty("last_value", &T::LastValue),
                   OmitEmpty("owner", &T::Owner), OmitEmpty("owned_by", &T::OwnedBy),
                   OmitEmpty("comment", &T::Comment), Always("managed", &T::Managed));

// Only name, owner and managed are required; location, options and the two page-cost members are
// omitted when empty.
QUODRA_PLAN_FIELDS(TablespaceState, Always("name", &T::Name), Always("owner", &T::Owner),
                   OmitEmpty("location", &T::Location), OmitEmpty("options", &T::Options),
                   OmitEmpty("comment", &T::Comment),
                   OmitEmpty("random_page_cost", &T::RandomPageCost),
                   OmitEmpty("seq_page_cost", &T::SeqPageCost),
                   OmitEmpty("access_method", &T::AccessMethod),
                   OmitEmpty("parameters", &T::Parameters), Always("managed", &T::Managed));

// default_version and installed_version are optional, while available, installed and relocatable
// are always written.
QUODRA_PLAN_FIELDS(ExtensionState, Always("name", &T::Name), Always("schema", &T::Schema),
                   Always("available", &T::Available), Always("installed", &T::Installed),
                   OmitEmpty("default_version", &T::DefaultVersion),
                   OmitEmpty("installed_version", &T::InstalledVersion),
                   Always("relocatable", &T::Relocatable),
                   OmitEmpty("description", &T::Description),
                   OmitEmpty("dependencies", &T::Dependencies), Always("managed", &T::Managed));

// result_type and function are required. left_type and right_type are optional, and so are the
// commutator, negator, restrict and join names.
QUODRA_PLAN_FIELDS(OperatorState, Always("name", &T::Name), Always("schema", &T::Schema),
                   OmitEmpty("owner", &T::Owner), OmitEmpty("left_type", &T::LeftType),
                   OmitEmpty("right_type", &T::RightType), Always("result_type", &T::ResultType),
                   Always("function", &T::Function), OmitEmpty("commutator_op", &T::CommutatorOp),
                   OmitEmpty("negator_op", &T::NegatorOp),
                   OmitEmpty("restrict_func", &T::RestrictFunc),
                   OmitEmpty("join_func", &T::JoinFunc), Always("can_hash", &T::CanHash),
                   Always("can_merge", &T::CanMerge), OmitEmpty("comment", &T::Comment),
                   Always("definition", &T::Definition), Always("managed", &T::Managed));

// deterministic and definition are always written; the locale, encoding and provider members are
// omitted when empty.
QUODRA_PLAN_FIELDS(CollationState, Always("name", &T::Name), Always("schema", &T::Schema),
                   OmitEmpty("owner", &T::Owner), OmitEmpty("encoding", &T::Encoding),
                   OmitEmpty("lc_collate", &T::LcCollate), OmitEmpty("lc_ctype", &T::LcCtype),
                   OmitEmpty("provider", &T::Provider), Always("deterministic", &T::Deterministic),
                   OmitEmpty("comment", &T::Comment), Always("definition", &T::Definition),
                   Always("managed", &T::Managed));

// All fifteen collections are always written, so a state from GetCurrentState, which fills only
// six of them, still shows the other nine as keys. metadata is the only member dropped when empty.
QUODRA_PLAN_FIELDS(DatabaseState, Always("tables", &T::Tables), Always("views", &T::Views),
                   Always("materialized_views", &T::MaterializedViews),
                   Always("indexes", &T::Indexes), Always("procedures", &T::Procedures),
                   Always("functions", &T::Functions), Always("aggregates", &T::Aggregates),
                   Always("triggers", &T::Triggers), Always("constraints", &T::Constraints),
                   Always("types", &T::Types), Always("sequences", &T::Sequences),
                   Always("tablespaces", &T::Tablespaces), Always("extensions", &T::Extensions),
                   Always("operators", &T::Operators), Always("collations", &T::Collations),
                   OmitEmpty("metadata", &T::Metadata));

// The desired value of a column change; DecodeDesired fails with "no column" when this value lacks
// a column.
QUODRA_PLAN_FIELDS(DesiredColumn, Always("column", &T::Column), Always("schema", &T::Schema),
                   Always("table", &T::Table));

#undef QUODRA_PLAN_FIELDS

// A change's JSON form is its field table's, with Desired written into and
// read from its validation metadata as the kDesiredKey member (plan_json.h).
// The field-table templates find these by argument-dependent lookup, so
// every list of changes they write or read goes through them; the other
// forms would drop Desired and are not offered.
void StreamJSON(base::JsonStream& s, const Change& change);
void DecodeJSON(base::JsonReader& r, Change& change);
// Deleted rather than left undeclared: a deleted function still takes part in overload resolution,
// so a call that selects it fails to compile instead of being served by another overload.
nlohmann::ordered_json EncodeJSON(const Change& change) = delete;
base::Value EncodeValue(const Change& change) = delete;
base::ValueDecodeError DecodeFromValue(const base::Value& v, Change& change) = delete;

}  // namespace quodra::plan
