// The permissions and roles reports over the governance document. User
// assignments and a role hierarchy are not recorded anywhere, so the
// sections about them say so.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/strings.h"
#include "cli/governance/governance_records.h"
#include "cli/governance/governance_reports.h"

namespace quodra::cli::governance {

namespace {

// Printed wherever a report would need to know who holds a role: the answer to --check and the
// assigned-users section of a role's details.
constexpr char kNoAssignments[] = "No user assignments are recorded: quodra keeps no record of who holds a role";

void printPermissionList(std::ostream& out, const state::GovernanceState& doc) {
  fmt::print(out, "📋 CLASSIFICATION-BASED PERMISSIONS\n");
  // An empty set of records prints the shared none-recorded line and ends the section early.
  const auto permissions = records(doc.Permissions);
  if (permissions.empty()) return printNoneRecorded(out, "permissions");
  for (const auto* p : permissions) {
    std::vector<std::string> actions;
    // Only actions whose value is true are listed. A permission with no action map, or with every
    // action false, shows "none".
    if (p->Actions) {
      for (const auto& [action, allowed] : *p->Actions) {
        if (allowed) actions.push_back(action);
      }
    }
    // Falls back to kNotRecorded when the list of classifications is missing or empty.
    const std::string classifications = p->AppliesToClassifications && !p->AppliesToClassifications->empty()
                                            ? base::Join(*p->AppliesToClassifications, ", ")
                                            : kNotRecorded;
    fmt::print(out, "• {}\n", p->Name);
    fmt::print(out, "  Classification: {} | Actions: {}\n", classifications,
               actions.empty() ? std::string("none") : base::Join(actions, ","));
    // Only the transformation names, the map's keys, are printed; their settings are left out.
    if (p->Transformations && !p->Transformations->empty()) {
      std::vector<std::string> names;
      for (const auto& [name, value] : *p->Transformations) names.push_back(name);
      fmt::print(out, "  Transformation: {}\n", base::Join(names, ", "));
    }
  }
}

void printRoleList(std::ostream& out, const state::GovernanceState& doc, bool hierarchy) {
  fmt::print(out, "📋 UNIVERSAL ROLES\n");
  // The hierarchy heading prints before the role list, and prints even when no roles are recorded.
  if (hierarchy) fmt::print(out, "\n🌳 ROLE HIERARCHY\nNo role hierarchy is recorded\n");
  const auto roles = records(doc.Roles);
  if (roles.empty()) return printNoneRecorded(out, "roles");
  for (const auto* r : roles) {
    // The user count is always kNotRecorded. The permission count is the size of the role's list,
    // or 0 when it has none.
    fmt::print(out, "• {} (users {}, {} permissions)\n", r->Name, kNotRecorded,
               r->Permissions ? r->Permissions->size() : 0);
  }
}

base::Error describeRole(std::ostream& out, const state::GovernanceState& doc, const std::string& name,
                         bool users) {
  // The heading prints before the lookup, so an unknown role leaves the heading in the output
  // above the returned error.
  fmt::print(out, "📖 ROLE DETAILS: {}\n", name);
  const auto* role = findRecord(doc.Roles, name);
  if (role == nullptr) return base::Error::Format("role '{}' is not recorded", name);
  fmt::print(out, "\n🔐 PERMISSIONS\n");
  if (!role->Permissions || role->Permissions->empty()) {
    fmt::print(out, "No permissions recorded\n");
  } else {
    for (const auto& p : *role->Permissions) fmt::print(out, "• {}\n", p);
  }
  fmt::print(out, "\n⚙️ CAPABILITIES\n");
  printEntries(out, role->Capabilities, "No capabilities recorded");
  // Assigned users are shown only when `users` asks for them, and then only as kNoAssignments.
  if (users) fmt::print(out, "\n👤 ASSIGNED USERS\n{}\n", kNoAssignments);
  return {};
}

// An empty status reads as kNotRecorded.
std::string statusText(const std::string& status) { return status.empty() ? kNotRecorded : status; }

void printIdentityProviders(std::ostream& out, const state::GovernanceState& doc) {
  fmt::print(out, "📋 CONFIGURED PROVIDERS\n");
  const auto providers = records(doc.IdentityProviders);
  if (providers.empty()) return printNoneRecorded(out, "identity providers");
  for (const auto* p : providers) {
    fmt::print(out, "• {} ({}) - {} (users {})\n", p->Name, p->Type.empty() ? kNotRecorded : p->Type,
               statusText(p->Status), kNotRecorded);
  }
}

void printGroupMappings(std::ostream& out, const state::GovernanceState& doc) {
  fmt::print(out, "🗺️ GROUP MAPPINGS\nIdentity Provider Groups → Quodra Roles:\n");
  bool any = false;
  // Mappings from every provider are listed together, each tagged with its provider's name. The
  // none-recorded line prints only when no provider has a single mapping.
  for (const auto* p : records(doc.IdentityProviders)) {
    if (!p->GroupMappings) continue;
    for (const auto& [group, role] : *p->GroupMappings) {
      fmt::print(out, "• '{}' → {} ({})\n", group, role, p->Name);
      any = true;
    }
  }
  if (!any) printNoneRecorded(out, "group mappings");
}

void printIdentityStatus(std::ostream& out, const state::GovernanceState& doc) {
  const auto providers = records(doc.IdentityProviders);
  std::size_t active = 0;
  for (const auto* p : providers) {
    // The status is compared case-insensitively, so "Active" and "ACTIVE" both count; an empty
    // status does not.
    if (base::ToLowerASCII(p->Status) == "active") ++active;
  }
  fmt::print(out, "📊 IDENTITY PROVIDER STATUS\n");
  fmt::print(out, "• Total providers: {}\n• Active providers: {}\n", providers.size(), active);
  fmt::print(out, "• Total managed users: {}\n• Last sync: {}\n", kNotRecorded, kNotRecorded);
}

// Whole days from `created` to `now`; not recorded for a zero time.
std::string ageText(const base::Time& created, const base::Time& now) {
  if (created.IsZero()) return std::string("age ") + kNotRecorded;
  // Integer division truncates. A record created 864000 seconds before now gives "10 days", 1.9
  // days gives "1 days", and a creation time after `now` shows 0.
  const auto days = (now.unixSeconds - created.unixSeconds) / 86400;
  return fmt::format("{} days", days < 0 ? 0 : days);
}

void printServiceAccounts(std::ostream& out, const state::GovernanceState& doc, const base::Time& now) {
  fmt::print(out, "📋 SERVICE ACCOUNTS\n");
  const auto accounts = records(doc.ServiceAccounts);
  if (accounts.empty()) return printNoneRecorded(out, "service accounts");
  for (const auto* a : accounts) {
    fmt::print(out, "• {} ({}) - {}\n", a->Name, ageText(a->CreatedAt, now), statusText(a->Status));
    fmt::print(out, "  Roles: {}\n",
               a->Roles && !a->Roles->empty() ? base::Join(*a->Roles, ", ") : std::string("none recorded"));
  }
}

// The kinds of credentials each account records: their keys only, so no
// credential value can reach the output.
void printCredentialKinds(std::ostream& out, const state::GovernanceState& doc) {
  fmt::print(out, "🔑 CREDENTIAL STATUS\n");
  bool any = false;
  for (const auto* a : records(doc.ServiceAccounts)) {
    if (!a->Credentials || a->Credentials->empty()) continue;
    std::vector<std::string> kinds;
    for (const auto& [kind, value] : *a->Credentials) kinds.push_back(kind);
    fmt::print(out, "• {}: {} (expiry {})\n", a->Name, base::Join(kinds, ", "), kNotRecorded);
    any = true;
  }
  if (!any) printNoneRecorded(out, "credentials");
}

void printRestrictions(std::ostream& out, const state::GovernanceState& doc) {
  fmt::print(out, "🛡️ SECURITY RESTRICTIONS\n");
  bool any = false;
  for (const auto* a : records(doc.ServiceAccounts)) {
    if (!a->Restrictions || a->Restrictions->empty()) continue;
    fmt::print(out, "{}:\n", a->Name);
    // Each restriction's value goes through valueText rather than being printed raw.
    for (const auto& [key, value] : *a->Restrictions) fmt::print(out, "  • {}: {}\n", key, valueText(value));
    any = true;
  }
  if (!any) printNoneRecorded(out, "restrictions");
}

}  // namespace

base::Error runGovernancePermissions(log::RunLogger* /*logger*/, std::ostream& out,
                                     const state::GovernanceState& doc, bool list,
                                     const std::string& create, const std::string& grant,
                                     const std::string& revoke, const std::string& check,
                                     bool /*validate*/, const std::string& /*provider*/,
                                     const std::string& /*classification*/) {
  printReportTitle(out, "🔐 QUODRA PERMISSIONS", 19);
  // Action flags are checked after the title but before any section. When refuseActions returns an
  // error, only the title has been printed.
  if (auto err = refuseActions("permissions", {{"create", create}, {"grant", grant}, {"revoke", revoke}})) {
    return err;
  }
  if (list) printPermissionList(out, doc);
  // Whatever user is named, the answer is kNoAssignments; the document is not consulted.
  if (!check.empty()) fmt::print(out, "🔍 CHECKING PERMISSIONS: {}\n{}\n", check, kNoAssignments);
  return {};
}

base::Error runGovernanceRoles(log::RunLogger* /*logger*/, std::ostream& out,
                               const state::GovernanceState& doc, bool list, const std::string& create,
                               const std::string& assign, const std::string& unassign,
                               const std::string& describe, bool hierarchy, bool users,
                               const std::string& /*provider*/) {
  printReportTitle(out, "👥 QUODRA ROLES", 13);
  if (auto err = refuseActions("roles", {{"create", create}, {"assign", assign}, {"unassign", unassign}})) {
    return err;
  }
  if (list) printRoleList(out, doc, hierarchy);
  // A failure to describe the role becomes the command's error, and any --list output already
  // printed stays.
  if (!describe.empty()) return describeRole(out, doc, describe, users);
  return {};
}

}  // namespace quodra::cli::governance

namespace quodra::cli::governance {

base::Error runGovernanceIdentity(log::RunLogger* /*logger*/, std::ostream& out,
                                  const state::GovernanceState& doc, bool providers, bool sync,
                                  bool mappings, bool status, const std::string& configure,
                                  const std::string& test) {
  printReportTitle(out, "🆔 QUODRA IDENTITY PROVIDERS", 27);
  // The boolean --sync is turned into "true" or "", so refuseActions can treat it like the
  // string-valued action flags.
  const std::string syncValue = sync ? "true" : "";
  if (auto err = refuseActions("identity", {{"configure", configure}, {"test", test}, {"sync", syncValue}})) {
    return err;
  }
  // The sections print in this fixed order, whatever order the flags were given in.
  if (providers) printIdentityProviders(out, doc);
  if (mappings) printGroupMappings(out, doc);
  if (status) printIdentityStatus(out, doc);
  return {};
}

base::Error runGovernanceServiceAccounts(log::RunLogger* /*logger*/, std::ostream& out,
                                         const state::GovernanceState& doc, const base::Time& now,
                                         bool list, const std::string& create, const std::string& del,
                                         const std::string& rotate, const std::string& roles,
                                         bool credentials, bool restrictions) {
  printReportTitle(out, "🤖 QUODRA SERVICE ACCOUNTS", 25);
  if (auto err = refuseActions("service-accounts",
                               {{"create", create}, {"delete", del}, {"rotate", rotate}, {"roles", roles}})) {
    return err;
  }
  // Sections print in this fixed order, and age is measured against the `now` the caller passes.
  if (list) printServiceAccounts(out, doc, now);
  if (credentials) printCredentialKinds(out, doc);
  if (restrictions) printRestrictions(out, doc);
  return {};
}

}  // namespace quodra::cli::governance
