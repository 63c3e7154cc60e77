/*
 * Makes, lists, reads, verifies, restores and prunes state backups, kept as one file per backup in
 * the manager's directory. CreateBackup loads both documents through the governance backend and
 * renders them as single-line JSON. It digests them with calculateStateHash and hands the bundle
 * to storeBackup, which writes four prefixed member lines; loadBackup splits a file back into
 * those lines with MemberValue and decodes each. RestoreBackup runs Load, loadBackup,
 * verifyBackupIntegrity, a pre-restore CreateBackup and SaveCombinedState in that order, so a
 * failure before the save leaves the stored state as it was. ListBackups and GetBackupInfo read
 * only a file's first line, and performAutoCleanup removes files through DeleteBackup.
 */
#include "state/backup_manager.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "state/errors.h"
#include "state/journal.h"
#include "state/state_json.h"
#include "state/uuid.h"

namespace quodra::state {

// The JSON keys of a reference, used both to write a backup's first line and to read it back in
// ReadReference and loadBackup.
QUODRA_JSON_FIELDS(StateBackupReference, Always("id", &T::ID),
                   Always("description", &T::Description), Always("created_at", &T::CreatedAt),
                   Always("state_hash", &T::StateHash), Always("backup_type", &T::BackupType),
                   Always("metadata", &T::Metadata), Always("size", &T::Size),
                   Always("compressed", &T::Compressed), Always("encrypted", &T::Encrypted));

// The JSON keys of the metadata member, the second line of a backup file.
QUODRA_JSON_FIELDS(StateBackupMetadata, Always("quodra_version", &T::QuodraVersion),
                   Always("backend_type", &T::BackendType),
                   Always("backup_scope", &T::BackupScope),
                   Always("environment", &T::Environment), Always("workspace", &T::Workspace),
                   Always("project", &T::Project), Always("resource_count", &T::ResourceCount));

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// Each member line starts with one of these prefixes; the first also carries the opening brace, so
// the four lines together form one JSON object.
constexpr char kReferencePrefix[] = "{\"reference\":";
constexpr char kMetadataPrefix[] = "\"metadata\":";
constexpr char kInfrastructurePrefix[] = "\"infrastructure\":";
constexpr char kGovernancePrefix[] = "\"governance\":";

// Backup ids are version-4 UUIDs in their canonical text; anything else
// names no backup (and never a path).
bool IsBackupID(std::string_view id) {
  // The id must be 36 characters, with dashes at 8, 13, 18 and 23 and lower-case hex elsewhere;
  // upper-case digits are refused, so an id that passes has no separator or dot to reach outside
  // the directory.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Both encoders give the text placed after a prefix; the line split in loadBackup needs that text
// to hold no newline.
std::string EncodeReference(const StateBackupReference& r) {
  return base::WriteJSON(base::EncodeJSON(r));
}

std::string EncodeMetadata(const StateBackupMetadata& m) {
  return base::WriteJSON(base::EncodeJSON(m));
}

// One member line of a backup file: its prefix and value, and the comma
// that ends every line but the last.
base::Result<std::string_view> MemberValue(std::string_view line, std::string_view prefix,
                                           bool last) {
  // Example: for the line "governance":null} with the 13-character prefix and last set, the end is
  // "}" and the value is the 4 characters from 13, "null".
  const std::string_view end = last ? "}" : ",";
  if (line.substr(0, prefix.size()) != prefix || line.size() < prefix.size() + end.size() ||
      line.substr(line.size() - end.size()) != end) {
    return base::Error::New("malformed backup file");
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - end.size());
}

// SHA-256 fills 32 bytes, each written as two lower-case hex digits, giving 64 characters.
std::string HexSHA256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

// The serialized governance text is parsed into an order-keeping JSON value and written again, so
// the stored line and the digest use one single-line text with keys in Serialize's order; a parse
// failure becomes an error carrying the parser's message.
base::Result<std::string> CompactGovernance(const GovernanceState& gov) {
  QUODRA_ASSIGN_OR_RETURN(std::string text, gov.Serialize());
  try {
    return base::WriteJSON(ordered_json::parse(text));
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
}

// The reference of the backup file at `path`, from its first line; the
// documents are not read.
base::Result<StateBackupReference> ReadReference(const fs::path& path) {
  // Only the first line is read, so a file whose documents are damaged still yields its reference
  // here.
  std::ifstream in(path);
  std::string first;
  if (!std::getline(in, first)) return base::Error::New("malformed backup file");
  QUODRA_ASSIGN_OR_RETURN(std::string_view ref, MemberValue(first, kReferencePrefix, false));
  return base::DecodeText<StateBackupReference>(ref);
}

std::int64_t AgeNanos(const base::Time& from, const base::Time& to) {
  // Example: from 10 s + 900,000,000 ns to 12 s + 100,000,000 ns gives 2,000,000,000 − 800,000,000
  // = 1,200,000,000 ns.
  return (to.unixSeconds - from.unixSeconds) * 1'000'000'000LL + (to.nanos - from.nanos);
}

}  // namespace

// The config and directory are copied; the backend, logger and clock are held by reference.
StateBackupManager::StateBackupManager(GovernanceBackend& governanceBackend,
                                       log::RunLogger& logger, BackupConfig config,
                                       std::string dir, const base::Clock& clock)
    : governanceBackend_(governanceBackend), logger_(logger), config_(config),
      dir_(std::move(dir)), clock_(clock) {}

std::string StateBackupManager::calculateStateHash(const std::string& infrastructureText,
                                                   const std::string& governanceText) {
  // The newlines between the three parts keep their boundaries, so text moved from one document to
  // the other changes the digest.
  return HexSHA256(fmt::format("{}\n{}\n{}", kGovernanceVersion, infrastructureText,
                               governanceText));
}

std::string StateBackupManager::PathOf(const std::string& id) const {
  // Callers that take an id from outside check IsBackupID before this path is used.
  return (fs::path(dir_) / (id + ".json")).string();
}

base::Result<StateBackupReference> StateBackupManager::CreateBackup(const base::Context& ctx,
                                                                    const std::string& description) {
  if (!config_.Enabled) {
    logger_.Warn("State backup is disabled");
    return base::Error::New("backup is disabled");
  }
  logger_.Info("Creating state backup", {{"description", description}});

  StateBackupBundle bundle;
  // Only a missing state means there is none to keep; any other failure
  // fails the backup rather than keeping an empty one.
  auto infra = governanceBackend_.Load(ctx);
  if (infra.ok()) {
    bundle.Infrastructure = std::move(infra).value();
  } else if (!base::Matches(infra.error(), ErrStateNotFound)) {
    return base::Error::Wrap(infra.error(), "failed to load combined state for backup");
  }
  // A missing governance document has no special case: any failure here fails the backup, so
  // Governance is always set below.
  auto gov = governanceBackend_.LoadGovernanceState(ctx);
  if (!gov.ok()) return base::Error::Wrap(gov.error(), "failed to load combined state for backup");
  bundle.Governance = std::move(gov).value();

  // With no stored state, InfrastructureText stays "null" and the digest covers that literal text,
  // matching what loadBackup reads back.
  if (bundle.Infrastructure) bundle.InfrastructureText = EncodeState(*bundle.Infrastructure);
  auto govText = CompactGovernance(*bundle.Governance);
  if (!govText.ok()) return base::Error::Wrap(govText.error(), "failed to calculate state hash");
  bundle.GovernanceText = std::move(govText).value();

  StateBackupReference& ref = bundle.Reference;
  ref.ID = NewUUID();
  ref.Description = description;
  ref.CreatedAt = clock_.Now();
  ref.StateHash = calculateStateHash(bundle.InfrastructureText, bundle.GovernanceText);
  bundle.Metadata.BackendType = governanceBackend_.Type();
  // Counts both documents' resources; for example, 5 state resources and 3 governance resources
  // give 8.
  bundle.Metadata.ResourceCount =
      (bundle.Infrastructure ? static_cast<std::int64_t>(bundle.Infrastructure->Resources.size()) : 0) +
      bundle.Governance->GetResourceCount();

  // Cleanup runs only after the new file is written, and its failure is logged without failing the
  // backup just made.
  if (auto err = storeBackup(bundle)) return base::Error::Wrap(err, "failed to store backup");
  if (config_.AutoCleanup) {
    if (auto err = performAutoCleanup(ctx)) logger_.Warn("Auto-cleanup failed", {{"error", err}});
  }
  logger_.Info("State backup created successfully",
               {{"backup_id", ref.ID},
                {"description", description},
                {"resource_count", bundle.Metadata.ResourceCount}});
  return ref;
}

base::Error StateBackupManager::storeBackup(const StateBackupBundle& bundle) const {
  // The directory is created on first use.
  QUODRA_RETURN_IF_ERROR(base::MakeDirs(dir_, 0755));
  std::string text;
  text.reserve(bundle.InfrastructureText.size() + bundle.GovernanceText.size() + 1024);
  text += kReferencePrefix;
  text += EncodeReference(bundle.Reference);
  text += ",\n";
  text += kMetadataPrefix;
  text += EncodeMetadata(bundle.Metadata);
  text += ",\n";
  text += kInfrastructurePrefix;
  text += bundle.InfrastructureText;
  text += ",\n";
  text += kGovernancePrefix;
  text += bundle.GovernanceText;
  text += "}\n";
  // Written through WriteFileAtomic, so a reader does not see a half-written file.
  return base::WriteFileAtomic(PathOf(bundle.Reference.ID), text, 0644);
}

base::Result<StateBackupBundle> StateBackupManager::loadBackup(const std::string& id) const {
  // The id's shape is checked before any path is built from it.
  if (!IsBackupID(id) || !fs::is_regular_file(PathOf(id))) {
    return base::Error::Format("backup {} not found", id);
  }
  QUODRA_ASSIGN_OR_RETURN(std::string text, base::ReadFile(PathOf(id)));
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  // The file's final newline leaves rest empty, which ends the loop without an empty fifth
  // element, so a well-formed file gives exactly 4 lines.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto malformed = [&](const base::Error& err) {
    return base::Error::Wrapf(err, "backup {} is unreadable", id);
  };
  if (lines.size() != 4) return malformed(base::Error::New("malformed backup file"));
  StateBackupBundle bundle;
  auto ref = MemberValue(lines[0], kReferencePrefix, false);
  auto meta = MemberValue(lines[1], kMetadataPrefix, false);
  auto infra = MemberValue(lines[2], kInfrastructurePrefix, false);
  auto gov = MemberValue(lines[3], kGovernancePrefix, true);
  // All four prefixes and endings are checked before any JSON is decoded.
  for (const auto* part : {&ref, &meta, &infra, &gov}) {
    if (!part->ok()) return malformed(part->error());
  }
  auto reference = base::DecodeText<StateBackupReference>(*ref);
  if (!reference.ok()) return malformed(reference.error());
  bundle.Reference = std::move(reference).value();
  auto metadata = base::DecodeText<StateBackupMetadata>(*meta);
  if (!metadata.ok()) return malformed(metadata.error());
  bundle.Metadata = std::move(metadata).value();
  // The texts are kept exactly as read, because verifyBackupIntegrity digests these rather than
  // re-encoding the decoded documents.
  bundle.InfrastructureText = std::string(*infra);
  bundle.GovernanceText = std::string(*gov);
  // "null" leaves the optional empty, matching what CreateBackup writes when a document did not
  // exist.
  if (*infra != "null") {
    auto decoded = DecodeState(*infra);
    if (!decoded.ok()) return malformed(decoded.error());
    bundle.Infrastructure = std::move(decoded).value();
  }
  if (*gov != "null") {
    auto decoded = DeserializeGovernanceState(*gov);
    if (!decoded.ok()) return malformed(decoded.error());
    bundle.Governance = std::move(decoded).value();
  }
  return bundle;
}

base::Error StateBackupManager::verifyBackupIntegrity(const StateBackupBundle* bundle) {
  if (bundle == nullptr) return base::Error::New("backup is nil");
  // Compares the digest of the stored texts with the one recorded in the reference; the decoded
  // documents play no part.
  if (calculateStateHash(bundle->InfrastructureText, bundle->GovernanceText) !=
      bundle->Reference.StateHash) {
    return base::Error::New("backup integrity check failed: hash mismatch");
  }
  return {};
}

base::Error StateBackupManager::RestoreBackup(const base::Context& ctx, const std::string& id,
                                              bool force) {
  logger_.Info("Restoring state from backup", {{"backup_id", id}});
  std::optional<State> current;
  // A missing current state is allowed and leaves current empty, which then skips the lineage
  // check, the serial floor and the pre-restore backup.
  auto loaded = governanceBackend_.Load(ctx);
  if (loaded.ok()) {
    current = std::move(loaded).value();
  } else if (!base::Matches(loaded.error(), ErrStateNotFound)) {
    return base::Error::Wrap(loaded.error(), "failed to load current state");
  }

  auto bundle = loadBackup(id);
  if (!bundle.ok()) return base::Error::Wrap(bundle.error(), "failed to load backup");
  if (auto err = verifyBackupIntegrity(&*bundle)) {
    return base::Error::Wrap(err, "backup integrity verification failed");
  }

  // Lineage cases: with no current lineage the backup keeps its own; with the same lineage it is
  // kept; with a different one the restore is refused, or with force the backup's lineage is kept.
  const bool hasLineage = current && !current->Lineage.empty();
  CombinedState restored;
  restored.Version = kGovernanceVersion;
  restored.Governance = bundle->Governance;
  if (bundle->Infrastructure) {
    State doc = *bundle->Infrastructure;
    if (hasLineage && doc.Lineage != current->Lineage) {
      if (!force) {
        return base::Error::Format("backup {} belongs to another state (lineage {}); use --force to restore it",
                                   id, doc.Lineage);
      }
    } else if (hasLineage) {
      doc.Lineage = current->Lineage;
    }
    // Above every serial either document had, so a plan made against the
    // state before the restore is refused as stale.
    doc.Serial = std::max(current ? current->Serial : 0, doc.Serial) + 1;
    // For example, current serial 7 and backup serial 3 give max(7, 3) + 1 = 8 above; the restore
    // time becomes the update time.
    doc.UpdatedAt = clock_.NowUTC();
    // Changes an interrupted apply left unsettled stay for the next apply to
    // settle against the database: they describe the database as it is now.
    doc.Metadata.erase(kPendingChangesKey);
    // The backup's own pending entry was dropped just above; only the current state's entry, when
    // present, is carried over.
    if (current) {
      if (auto pending = current->Metadata.find(kPendingChangesKey);
          pending != current->Metadata.end()) {
        doc.Metadata.insert_or_assign(kPendingChangesKey, pending->second);
      }
    }
    restored.Infrastructure = std::move(doc);
  }

  // The pre-restore backup is taken only after verification and the lineage check pass, so a
  // refused restore adds no backup; with backups disabled, CreateBackup fails and so does a
  // restore over an existing state.
  if (current) {
    if (auto made = CreateBackup(ctx, fmt::format("pre-restore-{}", id)); !made.ok()) {
      return base::Error::Wrap(made.error(), "failed to back up the current state");
    }
  }
  // Governance is saved as the backup had it, possibly empty, and Infrastructure stays unset when
  // the backup held null.
  if (auto err = governanceBackend_.SaveCombinedState(ctx, restored)) {
    return base::Error::Wrap(err, "failed to save restored state");
  }
  logger_.Info("State restored successfully from backup",
               {{"backup_id", id},
                {"backup_created", base::FormatRFC3339Nano(bundle->Reference.CreatedAt)},
                {"resource_count", bundle->Metadata.ResourceCount}});
  return {};
}

base::Result<std::vector<StateBackupReference>> StateBackupManager::ListBackups(
    const base::Context&) {
  std::vector<StateBackupReference> refs;
  std::error_code ec;
  // A missing directory is not an error; the list is then empty.
  if (fs::is_directory(dir_, ec)) {
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      const std::string name = entry.path().filename().string();
      // 41 is the 36 id characters plus ".json"; any other file is ignored.
      if (name.size() != 41 || name.substr(36) != ".json" || !IsBackupID(name.substr(0, 36)) ||
          !entry.is_regular_file(ec)) {
        continue;
      }
      auto decoded = ReadReference(entry.path());
      if (!decoded.ok()) {
        logger_.Warn("Skipping unreadable backup", {{"file", name}, {"error", decoded.error()}});
        continue;
      }
      refs.push_back(std::move(decoded).value());
    }
    if (ec) return base::Error::Format("failed to list backups in {}: {}", dir_, ec.message());
  }
  // Newest first by CreatedAt, which GetBackupInfo relies on for "latest".
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) {
    return b.CreatedAt < a.CreatedAt;
  });
  logger_.Info("Listed backups", {{"count", static_cast<std::int64_t>(refs.size())}});
  return refs;
}

base::Error StateBackupManager::DeleteBackup(const base::Context&, const std::string& id) {
  logger_.Info("Deleting backup", {{"backup_id", id}});
  // An id of any other shape is reported as not found before any path is built.
  if (!IsBackupID(id)) return base::Error::Format("backup {} not found", id);
  if (std::remove(PathOf(id).c_str()) != 0) {
    // ENOENT covers a backup that is already gone, such as one removed after it was listed.
    if (errno == ENOENT) return base::Error::Format("backup {} not found", id);
    return base::Error::Format("failed to delete backup {}: {}", id, std::strerror(errno));
  }
  logger_.Info("Backup deleted successfully", {{"backup_id", id}});
  return {};
}

base::Result<StateBackupReference> StateBackupManager::GetBackupInfo(const base::Context& ctx,
                                                                     const std::string& id) {
  // "latest" is matched before the shape check, since it is not a UUID.
  if (id == "latest") {
    QUODRA_ASSIGN_OR_RETURN(auto refs, ListBackups(ctx));
    if (refs.empty()) return base::Error::New("no backups found");
    return refs.front();
  }
  if (!IsBackupID(id) || !fs::is_regular_file(PathOf(id))) {
    return base::Error::Format("backup {} not found", id);
  }
  auto ref = ReadReference(PathOf(id));
  if (!ref.ok()) return base::Error::Wrapf(ref.error(), "backup {} is unreadable", id);
  return ref;
}

base::Error StateBackupManager::performAutoCleanup(const base::Context& ctx) {
  auto refs = ListBackups(ctx);
  if (!refs.ok()) return base::Error::Wrap(refs.error(), "failed to list backups for cleanup");
  const base::Time now = clock_.NowUTC();
  // The hours convert exactly to nanoseconds; 30 days is 2,592,000,000,000,000 ns.
  const auto retention = std::chrono::duration_cast<std::chrono::nanoseconds>(config_.RetentionPeriod);
  std::int64_t deleted = 0;
  for (const auto& ref : *refs) {
    // Only backups strictly older than the retention period go; one exactly 30 days old is kept.
    if (AgeNanos(ref.CreatedAt, now) <= retention.count()) continue;
    // A failed delete is logged and skipped; cleanup fails only when the listing fails.
    if (auto err = DeleteBackup(ctx, ref.ID)) {
      logger_.Warn("Failed to delete old backup", {{"backup_id", ref.ID}, {"error", err}});
      continue;
    }
    ++deleted;
  }
  logger_.Info("Auto-cleanup completed", {{"deleted_count", deleted}});
  return {};
}

}  // namespace quodra::state
