/*
 * Builds, reads and checks governance documents. EncodeCombinedState and DecodeCombinedState carry
 * an optional infrastructure state, an optional governance document, a version string and optional
 * metadata as one JSON object. Each of those parts is handed to its own encoder or decoder. A
 * file-local helper walks the twelve record maps in one fixed order, so creating, counting and
 * lookup by kind share a single list of kind names.
 */
#include "state/governance_state.h"

#include <fmt/format.h>

#include "base/json.h"
#include "state/governance_json.h"
#include "state/state_json.h"

namespace quodra::state {

std::string EncodeCombinedState(const CombinedState& state, int indent) {
  // ordered_json keeps keys in insertion order, so the text reads infrastructure, governance,
  // version, metadata. Absent parts are left out, but version is written even when empty.
  auto out = nlohmann::ordered_json::object();
  if (state.Infrastructure) out["infrastructure"] = StateToJSON(*state.Infrastructure);
  if (state.Governance) out["governance"] = base::EncodeJSON(*state.Governance);
  out["version"] = state.Version;
  if (state.Metadata) out["metadata"] = base::EncodeJSON(*state.Metadata);
  return base::WriteJSON(out, indent);
}

base::Result<CombinedState> DecodeCombinedState(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  if (!j.is_object()) return base::Error::New("combined state is not a JSON object");
  CombinedState out;
  // Each part is cut out, dumped back to text and decoded by its own decoder, so a failure there
  // returns that decoder's error. A missing key and a JSON null both leave the part absent.
  if (auto it = j.find("infrastructure"); it != j.end() && !it->is_null()) {
    QUODRA_ASSIGN_OR_RETURN(State s, DecodeState(it->dump()));
    out.Infrastructure = std::move(s);
  }
  if (auto it = j.find("governance"); it != j.end() && !it->is_null()) {
    QUODRA_ASSIGN_OR_RETURN(GovernanceState g, DeserializeGovernanceState(it->dump()));
    out.Governance = std::move(g);
  }
  try {
    // get<std::string> throws when version is not a string (a number such as 3, say); the catch
    // below turns that into an error with the library's message.
    if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
      out.Version = it->get<std::string>();
    }
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
    QUODRA_ASSIGN_OR_RETURN(out.Metadata, base::DecodeText<StateMetadata>(it->dump()));
  }
  return out;
}

namespace {

// Calls `f(kind, map)` for each of the twelve record maps, in document order.
template <typename S, typename F>
void ForEachRecordMap(S& s, F&& f) {
  f("data_objects", s.DataObjects);
  f("implementations", s.Implementations);
  f("permission_sets", s.PermissionSets);
  f("encryption_policies", s.EncryptionPolicies);
  f("sync_jobs", s.SyncJobs);
  f("views", s.Views);
  f("functions", s.Functions);
  f("classifications", s.Classifications);
  f("permissions", s.Permissions);
  f("roles", s.Roles);
  f("service_accounts", s.ServiceAccounts);
  f("identity_providers", s.IdentityProviders);
}

template <typename T>
bool HasKey(const OptRecordMap<T>& m, const std::string& name) {
  return m && m->contains(name);
}

}  // namespace

GovernanceState NewGovernanceState() {
  GovernanceState s;
  s.Version = kGovernanceVersion;
  s.CreatedAt = base::Time::Now();
  s.UpdatedAt = s.CreatedAt;
  // The generic lambda receives each record map in turn, and emplace() turns nullopt into an empty
  // map.
  ForEachRecordMap(s, [](const char*, auto& m) { m.emplace(); });
  s.Dependencies.emplace();
  s.ResourceHashes.emplace();
  return s;
}

base::Result<std::string> GovernanceState::Serialize() const {
  base::JsonStream stream(2);
  base::StreamJSON(stream, *this);
  return stream.Take();
}

base::Result<GovernanceState> DeserializeGovernanceState(std::string_view data) {
  return base::DecodeText<GovernanceState>(data);
}

std::int64_t GovernanceState::GetResourceCount() const {
  std::int64_t n = 0;
  ForEachRecordMap(*this, [&](const char*, const auto& m) {
    // Null entries count too, since size() counts keys, not live records.
    if (m) n += static_cast<std::int64_t>(m->size());
  });
  return n;
}

std::map<std::string, AnyRecord> GovernanceState::GetResourcesByType(
    const std::string& kind) const {
  std::map<std::string, AnyRecord> out;
  ForEachRecordMap(*this, [&](const char* name, const auto& m) {
    // Only the map whose kind name equals `kind` is copied. Copying the shared pointers shares the
    // records, and a null entry comes out as a variant holding a null pointer.
    if (kind != name || !m) return;
    for (const auto& [key, record] : *m) out.emplace(key, record);
  });
  return out;
}

bool GovernanceState::resourceExists(const std::string& name) const {
  return HasKey(DataObjects, name) || HasKey(Implementations, name);
}

std::vector<std::string> GovernanceState::ValidateConsistency() const {
  std::vector<std::string> issues;
  if (Implementations) {
    for (const auto& [key, impl] : *Implementations) {
      if (!impl) continue;
      // For example, implementation orders_pg with DataObject orders, and no data object of that
      // name, gives "Implementation orders_pg references non-existent data object orders".
      if (!HasKey(DataObjects, impl->DataObject)) {
        issues.push_back(fmt::format("Implementation {} references non-existent data object {}",
                                     key, impl->DataObject));
      }
    }
  }
  if (SyncJobs) {
    for (const auto& [key, job] : *SyncJobs) {
      if (!job) continue;
      // An empty source or destination is not checked. A non-empty one passes if it names either a
      // data object or an implementation.
      if (!job->Source.empty() && !resourceExists(job->Source)) {
        issues.push_back(
            fmt::format("Sync job {} references non-existent source {}", key, job->Source));
      }
      if (!job->Destination.empty() && !resourceExists(job->Destination)) {
        issues.push_back(fmt::format("Sync job {} references non-existent destination {}", key,
                                     job->Destination));
      }
    }
  }
  return issues;
}

}  // namespace quodra::state
