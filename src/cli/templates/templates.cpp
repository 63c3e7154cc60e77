/*
 * Holds the text of the four project templates and writes a chosen one into a project directory.
 * GetAvailableTemplates maps each template name to a ProjectTemplate: relative file paths with
 * their contents, plus the directories to create. TemplateOrder lists the same four names from
 * smallest to largest. GenerateProject looks a name up, creates the directories first, then writes
 * every file after passing its text through processTemplateContent, which fills the provider and
 * resource placeholders from the chosen providers. Only the shared providers and resources files
 * and the minimal main file contain placeholders; all other texts are written as they are.
 */
#include "cli/templates/templates.h"

#include "base/file.h"
#include "base/path.h"

namespace quodra::cli::templates {

namespace {

using base::Error;

// ---- shared files ----

constexpr char kGitignoreCommon[] = R"qd(# Quodra files with values and state
*.qdvars
.qdvars
*.qdstate
.qdstate
.terraform/
terraform.tfstate*

# IDE
.vscode/
.idea/
*.swp
*.swo
*~

# OS
.DS_Store
Thumbs.db
)qd";

// Appended to the common ignore list only by the enterprise template.
constexpr char kGitignoreSecrets[] = R"qd(
# Secrets
secrets/
*.key
*.pem
)qd";

// Written as providers.qd by standard, data-platform and enterprise. Its body after the header is
// only the provider placeholder, so the file holds exactly the generated provider blocks.
constexpr char kProvidersFile[] = R"qd(# Provider Configurations
# One block per provider the project uses

{{PROVIDER_BLOCKS}})qd";

// Written as main.qd by the three multi-file templates and filled with the resource blocks of the
// chosen providers.
constexpr char kResourcesFile[] = R"qd(# Resource Definitions
# The database objects of the project

{{RESOURCE_BLOCKS}})qd";

// ---- minimal ----

constexpr char kMinimalMain[] = R"qd(# Quodra Configuration
# All of the project in one file

# Providers
{{PROVIDER_BLOCKS}}
# Variables
variable "environment" {
  type        = string
  default     = "dev"
  description = "Environment name (dev, staging, prod)"
}

# Resources
{{RESOURCE_BLOCKS}}
# Outputs
output "summary" {
  description = "Project summary"
  value = {
    environment       = var.environment
    resources_created = "Ready for your data infrastructure!"
  }
}
)qd";

// Written as .qdvars, a name the common ignore list keeps out of git, which is where the password
// variable descriptions suggest putting passwords.
constexpr char kMinimalQdvars[] = R"qd(# Variable Values
environment = "dev"
)qd";

// ---- standard ----

constexpr char kStandardVariables[] = R"qd(# Variable Declarations

variable "environment" {
  type        = string
  default     = "dev"
  description = "Environment name (dev, staging, prod)"
}

variable "project_name" {
  type        = string
  default     = "quodra-project"
  description = "Name of this project"
}
)qd";

// Reads var.project_name and var.environment, both declared in the standard variables file.
constexpr char kStandardOutputs[] = R"qd(# Output Definitions

output "project_info" {
  description = "Project information"
  value = {
    name        = var.project_name
    environment = var.environment
    description = "Quodra-managed data infrastructure"
  }
}
)qd";

// Overrides the project_name default of quodra-project with my-data-project.
constexpr char kStandardQdvars[] = R"qd(# Variable Values
environment  = "dev"
project_name = "my-data-project"
)qd";

// ---- data-platform ----

constexpr char kPlatformVariables[] = R"qd(# Variable Declarations

variable "environment" {
  type        = string
  default     = "dev"
  description = "Environment (dev, staging, prod)"
}

variable "project_name" {
  type        = string
  default     = "data-platform"
  description = "Data platform project name"
}

variable "data_classification_enabled" {
  type        = bool
  default     = true
  description = "Enable automatic data classification and PII detection"
}
)qd";

// The email column refers to quodra_classification.pii, which the data-platform classifications
// file declares.
constexpr char kPlatformObjects[] = R"qd(# Universal Data Objects
# Data structures described once, for every provider

create "quodra_data_object" "user_profile" {
  name        = "User Profile"
  description = "Standard user profile data structure"

  column "id" {
    type        = "BIGINT"
    nullable    = false
    primary_key = true
  }

  column "email" {
    type            = "VARCHAR(255)"
    nullable        = false
    unique          = true
    classifications = [quodra_classification.pii]
  }

  column "created_at" {
    type     = "TIMESTAMP"
    nullable = false
    default  = "CURRENT_TIMESTAMP"
  }

  metadata = {
    domain = "customer"
    owner  = "data-team"
  }
}
)qd";

// Declares the pii and public classifications; the data-platform objects file refers to pii.
constexpr char kPlatformClassifications[] = R"qd(# Data Classifications

create "quodra_classification" "pii" {
  name        = "PII"
  description = "Personally Identifiable Information"

  requirements = {
    encryption     = true
    audit_access   = true
    retention_days = 2555 # 7 years
  }
}

create "quodra_classification" "public" {
  name        = "Public"
  description = "Public data with no restrictions"

  requirements = {
    encryption = false
  }
}
)qd";

// One rule that grants read and write on resources matching *.pii.* to two roles, under the listed
// conditions.
constexpr char kPlatformPolicies[] = R"qd(# Governance Policies

create "quodra_policy" "pii_access" {
  name        = "PII Access Control"
  description = "Restricts access to PII data based on roles"

  rules = [
    {
      resource_pattern = "*.pii.*"
      allowed_roles    = ["data_engineer", "privacy_officer"]
      actions          = ["read", "write"]
      conditions = {
        time_range     = "business_hours"
        audit_required = true
      }
    }
  ]
}
)qd";

// Reads the user_profile object's name and the three variables declared in the data-platform
// variables file.
constexpr char kPlatformOutputs[] = R"qd(# Output Definitions

output "data_objects" {
  description = "Created data objects"
  value = {
    user_profile = quodra_data_object.user_profile.name
  }
}

output "platform_info" {
  description = "Platform information"
  value = {
    name               = var.project_name
    environment        = var.environment
    governance_enabled = var.data_classification_enabled
  }
}
)qd";

// Sets every variable the data-platform variables file declares, including the classification
// switch.
constexpr char kPlatformQdvars[] = R"qd(# Variable Values
environment                 = "dev"
project_name                = "my-data-platform"
data_classification_enabled = true
)qd";

// ---- enterprise ----

constexpr char kEnterpriseVariables[] = R"qd(# Variable Declarations

variable "environment" {
  type        = string
  default     = "dev"
  description = "Environment (dev, staging, prod)"

  validation {
    condition     = contains(["dev", "staging", "prod"], var.environment)
    error_message = "Environment must be dev, staging, or prod."
  }
}

variable "project_name" {
  type        = string
  default     = "enterprise-data"
  description = "Enterprise project name"
}

variable "organization" {
  type        = string
  default     = "my-org"
  description = "Organization name"
}

variable "compliance_frameworks" {
  type        = list(string)
  default     = ["GDPR", "SOX", "HIPAA"]
  description = "Compliance frameworks to enforce"
}
)qd";

// Uses the identifier, pii and highly_sensitive_pii classifications from the enterprise
// classifications file, and the compliance_frameworks variable in its metadata.
constexpr char kEnterpriseObjects[] = R"qd(# Universal Data Objects
# Canonical data structures of the enterprise

create "quodra_data_object" "customer" {
  name        = "Customer Master Data"
  description = "Canonical customer data structure for the enterprise"

  column "customer_id" {
    type            = "BIGINT"
    nullable        = false
    primary_key     = true
    classifications = [quodra_classification.identifier]
  }

  column "email" {
    type            = "VARCHAR(255)"
    nullable        = false
    unique          = true
    classifications = [quodra_classification.pii]
  }

  column "phone" {
    type            = "VARCHAR(20)"
    nullable        = true
    classifications = [quodra_classification.pii]
  }

  column "ssn" {
    type            = "VARCHAR(50)"
    nullable        = true
    classifications = [quodra_classification.highly_sensitive_pii]
  }

  metadata = {
    domain          = "customer"
    owner           = "customer-data-team"
    steward         = "chief-data-officer"
    retention_years = 7
    compliance      = var.compliance_frameworks
  }
}
)qd";

// Five classifications, three of which the customer object refers to.
constexpr char kEnterpriseClassifications[] = R"qd(# Data Classifications

create "quodra_classification" "public" {
  name = "Public Data"

  requirements = {
    encryption = false
  }
}

create "quodra_classification" "internal" {
  name = "Internal Data"

  requirements = {
    encryption     = true
    access_logging = true
  }
}

create "quodra_classification" "pii" {
  name = "Personally Identifiable Information"

  requirements = {
    encryption      = true
    audit_access    = true
    retention_days  = 2555
    gdpr_compliance = true
  }
}

create "quodra_classification" "highly_sensitive_pii" {
  name = "Highly Sensitive PII"

  requirements = {
    encryption               = "AES-256-GCM"
    audit_access             = "detailed"
    retention_days           = 2555
    access_approval_required = true
    right_to_be_forgotten    = true
  }
}

create "quodra_classification" "identifier" {
  name = "System Identifiers"

  requirements = {
    encryption = false
  }
}
)qd";

// Two rules: the first restricts PII by resource pattern, the second restricts the prod
// environment and requires two approvals.
constexpr char kEnterprisePolicies[] = R"qd(# Governance Policies

create "quodra_policy" "enterprise_access_control" {
  name = "Enterprise Data Access Control"

  rules = [
    {
      name               = "PII Access Restriction"
      resource_pattern   = "*.pii.*"
      allowed_roles      = ["data_engineer", "privacy_officer", "compliance_officer"]
      required_approvals = 1
      audit_level        = "detailed"
    },
    {
      name                            = "Production Data Protection"
      environment_pattern             = "prod"
      allowed_roles                   = ["senior_data_engineer", "platform_admin"]
      required_approvals              = 2
      business_justification_required = true
    }
  ]
}
)qd";

// Written under modules/common. It declares its own environment and data_object inputs, and marks
// a column encrypted when its classifications contain pii or highly_sensitive_pii.
constexpr char kEnterpriseModule[] = R"qd(# Reusable Data Platform Module
# A managed table for a data object, its sensitive columns encrypted

variable "environment" {
  type        = string
  description = "Environment name"
}

variable "data_object" {
  type = any
}

resource "postgres_table" "managed_table" {
  name = "${var.data_object.name}_${var.environment}"

  dynamic "column" {
    for_each = var.data_object.columns
    content {
      name      = column.value.name
      type      = column.value.type
      nullable  = column.value.nullable
      encrypted = contains(column.value.classifications, "pii") || contains(column.value.classifications, "highly_sensitive_pii")
    }
  }

  metadata = {
    managed_by  = "quodra"
    environment = var.environment
    data_object = var.data_object.name
  }
}

output "table_name" {
  value = resource.postgres_table.managed_table.name
}
)qd";

// Each environment file sets environment to one of the three values the enterprise validation
// accepts, and the compliance list grows from dev to staging to prod.
constexpr char kEnterpriseDevVars[] = R"qd(# Development Environment
environment           = "dev"
project_name          = "enterprise-data-dev"
organization          = "my-org"
compliance_frameworks = ["GDPR"] # Reduced for development
)qd";

constexpr char kEnterpriseStagingVars[] = R"qd(# Staging Environment
environment           = "staging"
project_name          = "enterprise-data-staging"
organization          = "my-org"
compliance_frameworks = ["GDPR", "SOX"]
)qd";

// Prod adds PCI-DSS, which the variable's default list does not contain.
constexpr char kEnterpriseProdVars[] = R"qd(# Production Environment
environment           = "prod"
project_name          = "enterprise-data-prod"
organization          = "my-org"
compliance_frameworks = ["GDPR", "SOX", "HIPAA", "PCI-DSS"]
)qd";

// Reads all four enterprise variables and the customer object's name.
constexpr char kEnterpriseOutputs[] = R"qd(# Output Definitions

output "enterprise_summary" {
  description = "Enterprise data platform summary"
  value = {
    organization          = var.organization
    project               = var.project_name
    environment           = var.environment
    compliance_frameworks = var.compliance_frameworks
    data_objects = {
      customer = quodra_data_object.customer.name
    }
  }
}
)qd";

// The root .qdvars matches the dev environment file except for project_name and organization.
constexpr char kEnterpriseQdvars[] = R"qd(# Variable Values
environment           = "dev"
project_name          = "enterprise-data"
organization          = "my-organization"
compliance_frameworks = ["GDPR"]
)qd";

// The var-file paths in its usage section are the environment files this template writes.
constexpr char kEnterpriseReadme[] = R"qd(# Enterprise Data Platform

Data infrastructure and governance for the enterprise, managed as code with Quodra.

## Project Structure

- `providers.qd` - Provider configurations
- `variables.qd` - Variable declarations
- `main.qd` - Main resources
- `outputs.qd` - Output definitions
- `data/` - Governance layer: data objects, classifications and policies
- `modules/` - Reusable modules
- `environments/` - Variable values for each environment
- `files/` - External SQL, Python and configuration files

## Usage

Development:

```
quodra plan -var-file=environments/dev/dev.qdvars
quodra apply -var-file=environments/dev/dev.qdvars
```

Production:

```
quodra plan -var-file=environments/prod/prod.qdvars
quodra apply -var-file=environments/prod/prod.qdvars
```

## Features

- ✅ Universal data objects shared across providers
- ✅ Data classification with PII handling
- ✅ Role-based access policies
- ✅ Environment-specific configuration
- ✅ Compliance frameworks (GDPR, SOX, HIPAA)
)qd";

}  // namespace

// Returns the template names from smallest to largest; iterating GetAvailableTemplates instead
// gives alphabetical order, starting with data-platform.
const std::vector<std::string>& TemplateOrder() {
  // A function-local static is built once, on the first call, and the returned reference stays
  // valid for the rest of the program.
  static const std::vector<std::string> order = {"minimal", "standard", "data-platform", "enterprise"};
  return order;
}

// Builds a new map on every call. The parent directory of every nested file path appears in that
// template's directory list.
std::map<std::string, ProjectTemplate> GetAvailableTemplates() {
  // Held as std::string so the enterprise entry can append the secrets section with +.
  const std::string gitignore = kGitignoreCommon;
  std::map<std::string, ProjectTemplate> t;
  // Minimal writes everything at the project root, so it lists no directories.
  t["minimal"] = ProjectTemplate{
      "minimal",
      "Single main.qd file - perfect for simple projects",
      {{"main.qd", kMinimalMain}, {".qdvars", kMinimalQdvars}, {".gitignore", gitignore}},
      {}};
  // The files directory is created empty; no file of this template is written into it.
  t["standard"] = ProjectTemplate{"standard",
                                  "Organized multi-file structure - providers, variables, main, outputs",
                                  {{"providers.qd", kProvidersFile},
                                   {"variables.qd", kStandardVariables},
                                   {"main.qd", kResourcesFile},
                                   {"outputs.qd", kStandardOutputs},
                                   {".qdvars", kStandardQdvars},
                                   {".gitignore", gitignore}},
                                  {"files"}};
  // data is the parent of the three data/ files; the files/ subdirectories are created empty.
  t["data-platform"] = ProjectTemplate{"data-platform",
                                       "Data platform with governance, security, and file discovery",
                                       {{"providers.qd", kProvidersFile},
                                        {"variables.qd", kPlatformVariables},
                                        {"main.qd", kResourcesFile},
                                        {"data/objects.qd", kPlatformObjects},
                                        {"data/classifications.qd", kPlatformClassifications},
                                        {"data/policies.qd", kPlatformPolicies},
                                        {"outputs.qd", kPlatformOutputs},
                                        {".qdvars", kPlatformQdvars},
                                        {".gitignore", gitignore}},
                                       {"data", "files/sql", "files/python", "files/configs"}};
  // Enterprise lists every parent of its nested files, such as modules/common and each
  // environments/ subdirectory. It is the only template whose .gitignore includes the secrets
  // section.
  t["enterprise"] = ProjectTemplate{
      "enterprise",
      "Full enterprise structure with environments, modules, and complete governance",
      {{"providers.qd", kProvidersFile},
       {"variables.qd", kEnterpriseVariables},
       {"main.qd", kResourcesFile},
       {"data/objects.qd", kEnterpriseObjects},
       {"data/classifications.qd", kEnterpriseClassifications},
       {"data/policies.qd", kEnterprisePolicies},
       {"modules/common/data-platform.qd", kEnterpriseModule},
       {"environments/dev/dev.qdvars", kEnterpriseDevVars},
       {"environments/staging/staging.qdvars", kEnterpriseStagingVars},
       {"environments/prod/prod.qdvars", kEnterpriseProdVars},
       {"outputs.qd", kEnterpriseOutputs},
       {".qdvars", kEnterpriseQdvars},
       {"README.md", kEnterpriseReadme},
       {".gitignore", gitignore + kGitignoreSecrets}},
      {"data", "modules/common", "environments/dev", "environments/staging", "environments/prod", "files/sql",
       "files/python", "files/configs"}};
  return t;
}

// Fails before touching the disk for an unknown template name. After that, the first directory or
// file that cannot be created stops generation, and those created before it stay on disk.
Error GenerateProject(const std::string& projectDir, const std::string& templateName,
                      const ProjectOptions& options) {
  auto all = GetAvailableTemplates();
  auto it = all.find(templateName);
  // Names match exactly, so "Standard" is not found while "standard" is.
  if (it == all.end()) return Error::Format("template '{}' not found", templateName);
  const ProjectTemplate& tmpl = it->second;
  // Directories come first, so nested paths such as data/objects.qd already have their parent when
  // the file is written.
  for (const std::string& dir : tmpl.Directories) {
    // 0755 lets everyone read and enter the directories, with only the owner allowed to write.
    if (Error err = base::MakeDirs(base::JoinPath(projectDir, dir), 0755)) {
      return Error::Wrapf(err, "failed to create directory {}", dir);
    }
  }
  for (const auto& [path, text] : tmpl.Files) {
    // Every file passes through processTemplateContent with the same options, not only those with
    // placeholders; files are written with 0644, writable only by their owner.
    if (Error err = base::WriteFileAtomic(base::JoinPath(projectDir, path), processTemplateContent(text, options),
                                          0644)) {
      return Error::Wrapf(err, "failed to write file {}", path);
    }
  }
  return {};
}

}  // namespace quodra::cli::templates
