// The objects and classifications governance reports over a recorded
// governance document: exact list sections, the validation checks that can
// pass, fail or not apply, the refused action flags and the template file.
#include "cli/governance/governance_reports.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace quodra::cli::governance {
namespace {

constexpr char kObjectsTitle[] = "📦 QUODRA DATA OBJECTS\n════════════════════\n";
constexpr char kClassTitle[] = "🏷️ QUODRA CLASSIFICATIONS\n═══════════════════════\n";

// Columns is set only when at least one column is given, so bare has no recorded column list.
std::shared_ptr<state::DataObjectState> Object(std::string name, std::string classification,
                                               std::vector<std::pair<std::string, std::string>> columns) {
  auto o = std::make_shared<state::DataObjectState>();
  o->Name = std::move(name);
  o->Classification = std::move(classification);
  if (!columns.empty()) {
    o->Columns.emplace();
    for (auto& [n, t] : columns) {
      state::DataObjectColumn c;
      c.Name = n;
      c.Type = t;
      o->Columns->push_back(c);
    }
  }
  return o;
}

std::shared_ptr<state::ImplementationState> Impl(std::string object, std::string provider, std::string resource) {
  auto i = std::make_shared<state::ImplementationState>();
  i->DataObject = std::move(object);
  i->TargetProvider = std::move(provider);
  i->ResourceName = std::move(resource);
  return i;
}

// customer (PII, three columns, on postgres and kafka), order (a column
// without a type, an unrecorded classification, an implementation without
// a resource name), bare (nothing to check); PII encrypted by algorithm,
// PUBLIC not encrypted, INTERNAL without requirements; GDPR and CCPA
// policies applying to PII.
state::GovernanceState Fixture() {
  // Three implementations name customer, two on postgres, so its providers appear deduplicated and
  // sorted as "kafka, postgres". The null "nulled" entry is skipped by the list and reported as
  // not recorded by validate.
  state::GovernanceState doc = state::NewGovernanceState();
  (*doc.DataObjects)["customer"] = Object("customer", "PII", {{"id", "BIGINT"}, {"email", "TEXT"}, {"phone", "TEXT"}});
  (*doc.DataObjects)["order"] = Object("order", "GHOST", {{"total", ""}});
  (*doc.DataObjects)["bare"] = Object("bare", "", {});
  (*doc.DataObjects)["nulled"] = nullptr;
  (*doc.Implementations)["customer_pg"] = Impl("customer", "postgres", "customers");
  (*doc.Implementations)["customer_kafka"] = Impl("customer", "kafka", "customer_events");
  (*doc.Implementations)["customer_pg2"] = Impl("customer", "postgres", "customers_archive");
  (*doc.Implementations)["order_pg"] = Impl("order", "postgres", "");

  auto pii = std::make_shared<state::ClassificationState>();
  pii->Name = "PII";
  pii->Requirements = base::Value::Map{{"encryption", base::Value("AES-256-GCM")}, {"masking", base::Value(true)}};
  pii->EncryptionConfig = base::Value::Map{{"algorithm", base::Value("AES-256-GCM")}, {"key_size", base::Value(256)}};
  auto pub = std::make_shared<state::ClassificationState>();
  pub->Name = "PUBLIC";
  pub->Requirements = base::Value::Map{{"encryption", base::Value(false)}};
  auto internal = std::make_shared<state::ClassificationState>();
  internal->Name = "INTERNAL";
  (*doc.Classifications)["PII"] = pii;
  (*doc.Classifications)["PUBLIC"] = pub;
  (*doc.Classifications)["INTERNAL"] = internal;

  // gdpr2 repeats GDPR, so the PII frameworks line shows each regulation once: CCPA, GDPR.
  for (auto [name, regulation] : {std::pair{"gdpr", "GDPR"}, std::pair{"ccpa", "CCPA"}, std::pair{"gdpr2", "GDPR"}}) {
    auto p = std::make_shared<state::EncryptionPolicyState>();
    p->Name = name;
    p->Regulation = regulation;
    p->AppliesTo = std::vector<std::string>{"PII"};
    (*doc.EncryptionPolicies)[name] = p;
  }
  return doc;
}

// Only the list and validate arguments vary; every other argument is left empty.
std::string Objects(const state::GovernanceState& doc, bool list, const std::string& validate,
                    base::Error* err = nullptr) {
  std::ostringstream out;
  auto e = runGovernanceObjects(nullptr, out, doc, list, "", "", "", validate, "", "", "");
  if (err) *err = e;
  else EXPECT_FALSE(e) << e.message();
  return out.str();
}

TEST(GovernanceReports, EmptyDocumentSaysNothingIsRecorded) {
  const auto doc = state::NewGovernanceState();
  EXPECT_EQ(Objects(doc, true, ""), std::string(kObjectsTitle) +
                                        "📋 DATA OBJECTS\nNo data objects recorded: the governance document holds none\n");
  std::ostringstream out;
  // A default-constructed document reports no classifications just as an empty one from
  // NewGovernanceState does for objects.
  EXPECT_FALSE(runGovernanceClassifications(nullptr, out, state::GovernanceState{}, true, "", "", "", "", {}, false, false));
  EXPECT_EQ(out.str(), std::string(kClassTitle) +
                           "📋 AVAILABLE CLASSIFICATIONS\nNo classifications recorded: the governance document holds none\n");
  // With neither list nor validate asked, only the title is printed.
  EXPECT_EQ(Objects(doc, false, ""), kObjectsTitle);
}

TEST(GovernanceReports, ListsShowExactlyTheRecords) {
  const auto doc = Fixture();
  // Objects are listed by name. A missing column list counts as 0 columns, and order's GHOST is
  // shown as recorded even though no such classification exists.
  EXPECT_EQ(Objects(doc, true, ""), std::string(kObjectsTitle) +
                                        "📋 DATA OBJECTS\n"
                                        "• bare (0 columns)\n  Classifications: not recorded\n  Providers: not recorded\n"
                                        "• customer (3 columns)\n  Classifications: PII\n  Providers: kafka, postgres\n"
                                        "• order (1 columns)\n  Classifications: GHOST\n  Providers: postgres\n");
  std::ostringstream out;
  EXPECT_FALSE(runGovernanceClassifications(nullptr, out, doc, true, "", "", "", "", {}, false, false));
  // Column counts come from the objects carrying each classification: 3 for PII, 0 otherwise. An
  // encryption config shows Encrypted, a requirement of encryption false shows No encryption, and
  // neither shows not recorded.
  EXPECT_EQ(out.str(), std::string(kClassTitle) +
                           "📋 AVAILABLE CLASSIFICATIONS\n"
                           "• INTERNAL (0 columns) - encryption not recorded\n"
                           "• PII (3 columns) - 🔐 Encrypted\n  Frameworks: CCPA, GDPR\n"
                           "• PUBLIC (0 columns) - ❌ No encryption\n");
}

TEST(GovernanceReports, ValidateChecksWhatIsRecorded) {
  const auto doc = Fixture();
  struct Case {
    std::string name, lines, error;
  } cases[] = {
      {"customer",
       "• Column type validation: ✅ PASS\n• Classification references: ✅ PASS\n"
       "• Provider configuration: ✅ PASS\n• Compliance requirements: ➖ not checked\n"
       "Data object 'customer' is valid\n",
       ""},
      {"order",
       "• Column type validation: ❌ FAIL\n• Classification references: ❌ FAIL\n"
       "• Provider configuration: ❌ FAIL\n• Compliance requirements: ➖ not checked\n",
       "data object 'order' failed validation"},
      {"bare",
       "• Column type validation: ➖ not checked\n• Classification references: ➖ not checked\n"
       "• Provider configuration: ➖ not checked\n• Compliance requirements: ➖ not checked\n"
       "Data object 'bare' is valid\n",
       ""},
      {"nulled", "", "data object 'nulled' is not recorded"},
      {"missing", "", "data object 'missing' is not recorded"},
  };
  // customer passes every check. order fails all three: "total" has an empty type, GHOST is not a
  // recorded classification, and order_pg has no resource name. bare has nothing to check and
  // still counts as valid. A null entry and an absent name both fail after the heading.
  for (const auto& c : cases) {
    base::Error err;
    const auto out = Objects(doc, false, c.name, &err);
    EXPECT_EQ(out, std::string(kObjectsTitle) + "✅ VALIDATING DATA OBJECT: " + c.name + "\n" + c.lines) << c.name;
    EXPECT_EQ(err.message(), c.error) << c.name;
  }
  // The list comes before the validate section.
  base::Error err;
  const auto both = Objects(doc, true, "missing", &err);
  // The list section comes before validate even when validate fails.
  EXPECT_LT(both.find("📋 DATA OBJECTS"), both.find("✅ VALIDATING"));
}

TEST(GovernanceReports, DescribeShowsRecordedEntriesOrFailsForUnknownName) {
  const auto doc = Fixture();
  std::ostringstream out;
  // The argument after list is create, then describe, update and delete, as the refused-action
  // test lays out.
  EXPECT_FALSE(runGovernanceClassifications(nullptr, out, doc, false, "", "PII", "", "", {}, true, true));
  // Map entries print in key order, with values shown plainly: a string unquoted, true, and 256.
  EXPECT_EQ(out.str(), std::string(kClassTitle) +
                           "📖 CLASSIFICATION DETAILS: PII\n"
                           "\n🔐 ENCRYPTION CONFIGURATION\n• algorithm: AES-256-GCM\n• key_size: 256\n"
                           "\n📋 COMPLIANCE REQUIREMENTS\n• encryption: AES-256-GCM\n• masking: true\n");
  std::ostringstream internal;
  EXPECT_FALSE(runGovernanceClassifications(nullptr, internal, doc, false, "", "INTERNAL", "", "", {}, true, true));
  EXPECT_EQ(internal.str(), std::string(kClassTitle) +
                                "📖 CLASSIFICATION DETAILS: INTERNAL\n"
                                "\n🔐 ENCRYPTION CONFIGURATION\nNo encryption configuration recorded\n"
                                "\n📋 COMPLIANCE REQUIREMENTS\nNo requirements recorded\n");
  std::ostringstream unknown;
  // Names match case-sensitively, so "pii" does not find PII.
  auto err = runGovernanceClassifications(nullptr, unknown, doc, false, "", "pii", "", "", {}, true, false);
  EXPECT_EQ(err.message(), "classification 'pii' is not recorded");
  // --encryption without --describe prints only the title lines.
  std::ostringstream bare;
  EXPECT_FALSE(runGovernanceClassifications(nullptr, bare, doc, false, "", "", "", "", {}, true, true));
  EXPECT_EQ(bare.str(), kClassTitle);
}

TEST(GovernanceReports, ActionFlagsAreRefusedAfterTheTitle) {
  const auto doc = Fixture();
  const std::string v = "x";
  struct Case {
    int slot;
    std::string flag;
  };
  // Each action flag is set alone in its own slot. The refusal happens before any section runs,
  // even with list, validate and template also asked, so only the title is printed.
  for (const auto& c : std::vector<Case>{{0, "create"}, {1, "update"}, {2, "delete"}, {3, "import"}}) {
    std::string a[4];
    a[c.slot] = v;
    std::ostringstream out;
    auto err = runGovernanceObjects(nullptr, out, doc, true, a[0], a[1], a[2], "customer", "t", "", a[3]);
    EXPECT_EQ(err.message(), "governance objects --" + c.flag +
                                 " is not supported: this command only reports; nothing was changed");
    EXPECT_EQ(out.str(), kObjectsTitle);
  }
  for (const auto& c : std::vector<Case>{{0, "create"}, {1, "update"}, {2, "delete"}}) {
    std::string a[3];
    a[c.slot] = v;
    std::ostringstream out;
    auto err = runGovernanceClassifications(nullptr, out, doc, true, a[0], "PII", a[1], a[2], {}, true, true);
    EXPECT_EQ(err.message(), "governance classifications --" + c.flag +
                                 " is not supported: this command only reports; nothing was changed");
    EXPECT_EQ(out.str(), kClassTitle);
  }
}

TEST(GovernanceReports, TemplateIsWrittenAndReplaced) {
  testing::TempDir dir;
  testing::ChangeDir cd(dir.path());
  // The second run overwrites the file from the first and reports the same success.
  for (int run = 0; run < 2; ++run) {
    std::ostringstream out;
    ASSERT_FALSE(runGovernanceObjects(nullptr, out, {}, false, "", "", "", "", "customer", "", ""));
    EXPECT_EQ(out.str(), std::string(kObjectsTitle) +
                             "📄 GENERATING TEMPLATE: customer\n✅ Template saved: ./templates/customer.hcl\n");
  }
  auto text = base::ReadFile(dir / "templates/customer.hcl");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, dataObjectTemplate("customer"));
  // 22 newlines and a final '}' mean the template ends without a trailing newline.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 22);
  // 44 characters cover the create line, its newline and the two-space indent of the first
  // attribute.
  EXPECT_EQ(text->substr(0, 44), "create \"quodra_data_object\" \"customer\" {\n  n");
  EXPECT_EQ(text->back(), '}');
  EXPECT_NE(text->find("    type        = \"BIGINT\"\n    primary_key = true\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir / "templates/customer.hcl").c_str(), &st), 0);
  // The template is written with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644);

  // A file where the directory belongs fails the command after the heading.
  testing::TempDir other;
  testing::ChangeDir cd2(other.path());
  // A file named templates blocks creating the directory. The failure ends the run after the
  // template heading, so the validate section asked for is never printed.
  other.Write("templates", "");
  std::ostringstream out;
  auto err = runGovernanceObjects(nullptr, out, {}, false, "", "", "", "customer", "customer", "", "");
  EXPECT_TRUE(err);
  EXPECT_EQ(out.str(), std::string(kObjectsTitle) + "📄 GENERATING TEMPLATE: customer\n");
}

}  // namespace
}  // namespace quodra::cli::governance

namespace quodra::cli::governance {
namespace {

// Access records: a permission with a transformation, a role, an identity
// provider with mappings, and a service account holding a credential.
state::GovernanceState AccessFixture() {
  state::GovernanceState doc = state::NewGovernanceState();
  auto perm = std::make_shared<state::PermissionState>();
  perm->Name = "read_pii";
  // Actions set to false are left out, and the rest print sorted and comma-joined:
  // "insert,select".
  perm->Actions = std::map<std::string, bool>{{"select", true}, {"insert", true}, {"delete", false}};
  perm->AppliesToClassifications = std::vector<std::string>{"PII", "FINANCIAL"};
  // The report prints the transformation's key, masking, not its value.
  perm->Transformations = base::Value::Map{{"masking", base::Value("email")}};
  (*doc.Permissions)["read_pii"] = perm;
  auto role = std::make_shared<state::RoleState>();
  role->Name = "analyst";
  role->Permissions = std::vector<std::string>{"read_pii"};
  role->Capabilities = base::Value::Map{{"max_queries", base::Value(5)}};
  (*doc.Roles)["analyst"] = role;
  auto idp = std::make_shared<state::IdentityProviderState>();
  idp->Name = "sso";
  idp->Type = "OIDC";
  idp->Status = "active";
  idp->GroupMappings = std::map<std::string, std::string>{{"Analytics", "analyst"}};
  (*doc.IdentityProviders)["sso"] = idp;
  auto idp2 = std::make_shared<state::IdentityProviderState>();
  idp2->Name = "saml";
  (*doc.IdentityProviders)["saml"] = idp2;
  auto sa = std::make_shared<state::ServiceAccountState>();
  sa->Name = "etl";
  sa->Status = "active";
  sa->Roles = std::vector<std::string>{"analyst", "loader"};
  // The credential value must never reach the output; the accounts test checks that it is absent.
  sa->Credentials = std::map<std::string, std::string>{{"password", "s3cr3t-value"}};
  sa->Restrictions = base::Value::Map{{"ip_allowlist", base::Value("10.0.0.0/8")}};
  sa->CreatedAt = base::Time::FromUnix(1767225600);  // 2026-01-01
  (*doc.ServiceAccounts)["etl"] = sa;
  return doc;
}

TEST(GovernanceAccessReports, ListsShowTheRecordsAndNoCredentialValue) {
  const auto doc = AccessFixture();
  std::ostringstream perms;
  // Checking a user cannot report holders, since no assignments are recorded, so it states that
  // instead.
  EXPECT_FALSE(runGovernancePermissions(nullptr, perms, doc, true, "", "", "", "bob", false, "postgres", ""));
  EXPECT_EQ(perms.str(),
            "🔐 QUODRA PERMISSIONS\n═══════════════════\n📋 CLASSIFICATION-BASED PERMISSIONS\n"
            "• read_pii\n  Classification: PII, FINANCIAL | Actions: insert,select\n  Transformation: masking\n"
            "🔍 CHECKING PERMISSIONS: bob\n"
            "No user assignments are recorded: quodra keeps no record of who holds a role\n");

  std::ostringstream roles;
  EXPECT_FALSE(runGovernanceRoles(nullptr, roles, doc, true, "", "", "", "analyst", true, true, ""));
  // No hierarchy is recorded, user counts show "users not recorded", and describe lists
  // permissions, capabilities and the assignment notice.
  EXPECT_EQ(roles.str(),
            "👥 QUODRA ROLES\n═════════════\n📋 UNIVERSAL ROLES\n\n🌳 ROLE HIERARCHY\nNo role hierarchy is recorded\n"
            "• analyst (users not recorded, 1 permissions)\n📖 ROLE DETAILS: analyst\n"
            "\n🔐 PERMISSIONS\n• read_pii\n\n⚙️ CAPABILITIES\n• max_queries: 5\n"
            "\n👤 ASSIGNED USERS\nNo user assignments are recorded: quodra keeps no record of who holds a role\n");
  std::ostringstream unknownRole;
  EXPECT_EQ(runGovernanceRoles(nullptr, unknownRole, doc, false, "", "", "", "ghost", false, false, "").message(),
            "role 'ghost' is not recorded");

  std::ostringstream identity;
  EXPECT_FALSE(runGovernanceIdentity(nullptr, identity, doc, true, false, true, true, "", ""));
  // Providers are listed by name. saml has no type or status, so both print not recorded, and only
  // "active" counts toward active providers.
  EXPECT_EQ(identity.str(),
            "🆔 QUODRA IDENTITY PROVIDERS\n═══════════════════════════\n📋 CONFIGURED PROVIDERS\n"
            "• saml (not recorded) - not recorded (users not recorded)\n"
            "• sso (OIDC) - active (users not recorded)\n"
            "🗺️ GROUP MAPPINGS\nIdentity Provider Groups → Quodra Roles:\n• 'Analytics' → analyst (sso)\n"
            "📊 IDENTITY PROVIDER STATUS\n• Total providers: 2\n• Active providers: 1\n"
            "• Total managed users: not recorded\n• Last sync: not recorded\n");

  std::ostringstream accounts;
  // Now is 45 days and 60 seconds after CreatedAt, and the age shows as 45 days, so partial days
  // are dropped.
  EXPECT_FALSE(runGovernanceServiceAccounts(nullptr, accounts, doc, base::Time::FromUnix(1767225600 + 45 * 86400 + 60),
                                            true, "", "", "", "", true, true));
  EXPECT_EQ(accounts.str(),
            "🤖 QUODRA SERVICE ACCOUNTS\n═════════════════════════\n📋 SERVICE ACCOUNTS\n"
            "• etl (45 days) - active\n  Roles: analyst, loader\n"
            "🔑 CREDENTIAL STATUS\n• etl: password (expiry not recorded)\n"
            "🛡️ SECURITY RESTRICTIONS\netl:\n  • ip_allowlist: 10.0.0.0/8\n");
  EXPECT_EQ(accounts.str().find("s3cr3t"), std::string::npos);
}

TEST(GovernanceAccessReports, EmptyDocumentAndRefusedActions) {
  const state::GovernanceState empty;
  std::ostringstream out;
  // Every section asked says it has no records, rather than being left out.
  EXPECT_FALSE(runGovernanceServiceAccounts(nullptr, out, empty, base::Time::Now(), true, "", "", "", "", true, true));
  EXPECT_EQ(out.str(),
            "🤖 QUODRA SERVICE ACCOUNTS\n═════════════════════════\n📋 SERVICE ACCOUNTS\n"
            "No service accounts recorded: the governance document holds none\n"
            "🔑 CREDENTIAL STATUS\nNo credentials recorded: the governance document holds none\n"
            "🛡️ SECURITY RESTRICTIONS\nNo restrictions recorded: the governance document holds none\n");
  std::ostringstream idOut;
  EXPECT_EQ(runGovernanceIdentity(nullptr, idOut, empty, true, true, true, true, "", "").message(),
            "governance identity --sync is not supported: this command only reports; nothing was changed");
  // The sync refusal prints only the title.
  EXPECT_EQ(idOut.str(), "🆔 QUODRA IDENTITY PROVIDERS\n═══════════════════════════\n");
  std::ostringstream sa;
  EXPECT_EQ(runGovernanceServiceAccounts(nullptr, sa, empty, base::Time::Now(), true, "", "", "", "r", true, true)
                .message(),
            "governance service-accounts --roles is not supported: this command only reports; nothing was changed");
  std::ostringstream roles;
  EXPECT_EQ(runGovernanceRoles(nullptr, roles, empty, true, "", "", "u", "", false, false, "").message(),
            "governance roles --unassign is not supported: this command only reports; nothing was changed");
  std::ostringstream perms;
  EXPECT_EQ(runGovernancePermissions(nullptr, perms, empty, true, "", "g", "", "", false, "", "").message(),
            "governance permissions --grant is not supported: this command only reports; nothing was changed");
}

}  // namespace
}  // namespace quodra::cli::governance

namespace quodra::cli::governance {
namespace {

constexpr char kPoliciesTitle[] = "📋 QUODRA GOVERNANCE POLICIES\n═════════════════════════════\n";

// This overload shares the unnamed namespace with the lineage fixture's Finding; the
// three-argument calls below can match only this one.
state::PIIClassification Finding(const std::string& column, const std::string& type, bool encrypted) {
  state::PIIClassification c;
  c.TableName = "customers";
  c.ColumnName = column;
  c.PIIType = type;
  c.IsEncrypted = encrypted;
  return c;
}

// A scan with unencrypted ssn and email columns and an encrypted phone
// column; a policy mapped to a recorded classification and one mapped to
// nothing recorded; a permission set.
enterprise::ComplianceFacts PolicyFacts(bool withScan) {
  auto doc = state::NewGovernanceState();
  auto pii = std::make_shared<state::ClassificationState>();
  pii->Name = "PII";
  (*doc.Classifications)["PII"] = pii;
  auto good = std::make_shared<state::EncryptionPolicyState>();
  good->Name = "gdpr";
  good->Description = "GDPR encryption";
  good->Status = "active";
  good->AppliesTo = std::vector<std::string>{"PII"};
  auto bad = std::make_shared<state::EncryptionPolicyState>();
  bad->Name = "stale";
  // GONE names no recorded classification, which is what fails stale's compliance mapping.
  bad->AppliesTo = std::vector<std::string>{"PII", "GONE"};
  (*doc.EncryptionPolicies)["gdpr"] = good;
  (*doc.EncryptionPolicies)["stale"] = bad;
  auto set = std::make_shared<state::PermissionSetState>();
  set->Name = "readers";
  set->Status = "deployed";
  (*doc.PermissionSets)["readers"] = set;
  // Without a scan the optional stays empty, and enforcement then reports kNoScanLine.
  std::optional<state::PIIScanResult> scan;
  if (withScan) {
    scan.emplace();
    scan->TablesWithPII = {"customers"};
    for (const auto& c : {Finding("ssn", "ssn", false), Finding("email", "email", false), Finding("phone", "phone", true)}) {
      scan->ColumnClassifications["customers." + c.ColumnName] = c;
    }
  }
  return enterprise::MakeComplianceFacts(std::move(scan), std::move(doc));
}

TEST(GovernancePolicyReport, ListsTheRecordedPolicies) {
  const auto facts = PolicyFacts(false);
  std::ostringstream summary;
  EXPECT_FALSE(runGovernancePolicies(nullptr, summary, facts, true, "", "", "", false, false, false, false));
  // Encryption policies print first, then permission sets, and an unset status shows not recorded.
  EXPECT_EQ(summary.str(), std::string(kPoliciesTitle) +
                               "📋 ACTIVE POLICIES\n• gdpr (encryption policy): active\n"
                               "• stale (encryption policy): not recorded\n• readers (permission set): deployed\n");
  std::ostringstream both;
  EXPECT_FALSE(runGovernancePolicies(nullptr, both, facts, true, "", "", "", false, true, true, false));
  // With the built-in and custom flags, the active heading is followed by those two sections
  // instead of entries.
  EXPECT_EQ(both.str(), std::string(kPoliciesTitle) +
                            "📋 ACTIVE POLICIES\n\n🏭 BUILT-IN POLICIES\n"
                            "• pii_encryption_required: All PII data must be encrypted\n"
                            "\n🔧 CUSTOM POLICIES\n• gdpr: GDPR encryption\n• stale: not recorded\n");
}

TEST(GovernancePolicyReport, EnforceListsUnencryptedColumnsAndFailsUnlessDryRun) {
  const auto facts = PolicyFacts(true);
  // Violations are ordered by column, and encrypted phone is absent. Severity comes from
  // SeverityForPIIType, so the test does not pin the level.
  const std::string violations =
      "\n🚨 POLICY VIOLATIONS FOUND\n"
      "• [" + enterprise::SeverityForPIIType("email") + "] pii_encryption_required: customers.email\n"
      "• [" + enterprise::SeverityForPIIType("ssn") + "] pii_encryption_required: customers.ssn\n";
  std::ostringstream dry;
  EXPECT_FALSE(runGovernancePolicies(nullptr, dry, facts, false, "", "", "", true, false, false, true));
  EXPECT_EQ(dry.str(), std::string(kPoliciesTitle) + "🚀 DRY RUN - Testing GOVERNANCE POLICIES\n"
                           "• Evaluating pii_encryption_required over the stored PII scan\n" + violations);
  std::ostringstream real;
  // Without dry run, remaining violations become an error that counts them, and the output ends
  // with a remediation notice.
  auto err = runGovernancePolicies(nullptr, real, facts, false, "", "", "", true, false, false, false);
  EXPECT_EQ(err.message(), "2 policy violation(s) remain");
  EXPECT_NE(real.str().find(violations + "\n🔧 REMEDIATION\nNo remediation was performed"), std::string::npos);

  std::ostringstream noScan;
  // With no scan stored, enforcement fails unless it is a dry run.
  EXPECT_TRUE(runGovernancePolicies(nullptr, noScan, PolicyFacts(false), false, "", "", "", true, false, false, false));
  EXPECT_NE(noScan.str().find(enterprise::kNoScanLine), std::string::npos);
  std::ostringstream noScanDry;
  EXPECT_FALSE(runGovernancePolicies(nullptr, noScanDry, PolicyFacts(false), false, "", "", "", true, false, false, true));
}

TEST(GovernancePolicyReport, ValidateChecksTheComplianceMapping) {
  const auto facts = PolicyFacts(false);
  struct Case {
    std::string name, mapping, error;
  } cases[] = {
      {"gdpr", "✅ PASS", ""},
      {"stale", "❌ FAIL", "policy 'stale' failed validation"},
      {"readers", "➖ not checked", ""},
      {"ghost", "", "policy 'ghost' is not recorded"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto err = runGovernancePolicies(nullptr, out, facts, false, "", c.name, "", false, false, false, false);
    EXPECT_EQ(err.message(), c.error) << c.name;
    if (!c.mapping.empty()) {
      EXPECT_NE(out.str().find("• Performance impact: ➖ not checked\n• Compliance mapping: " + c.mapping + "\n"),
                std::string::npos)
          << out.str();
    }
    // The "is valid and ready" line appears exactly when validation returns no error. A permission
    // set's mapping is not checked, and an unknown name fails before any checks.
    EXPECT_EQ(out.str().find("is valid and ready") != std::string::npos, c.error.empty()) << c.name;
  }
  std::ostringstream refused;
  // Test is refused before list or enforce run, leaving only the title.
  EXPECT_EQ(runGovernancePolicies(nullptr, refused, facts, true, "", "", "t", true, false, false, false).message(),
            "governance policies --test is not supported: this command only reports; nothing was changed");
  EXPECT_EQ(refused.str(), kPoliciesTitle);
}

}  // namespace
}  // namespace quodra::cli::governance
