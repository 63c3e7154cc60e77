// The field table of a resource instance, shared by the state document and
// the records that embed instances. Included only by .cpp files: it pulls in
// nlohmann/json.hpp.
#pragma once

#include "base/json_fields.h"
#include "state/state.h"

namespace quodra::state {

QUODRA_JSON_FIELDS(ResourceInstance,
    Always("schema_version", &T::SchemaVersion), Always("attributes", &T::Attributes),
    Always("status", &T::Status), Always("created_at", &T::CreatedAt),
    Always("updated_at", &T::UpdatedAt), OmitEmpty("pattern", &T::Pattern),
    OmitEmpty("discovered_at", &T::DiscoveredAt),
    OmitEmpty("last_validated_at", &T::LastValidatedAt),
    OmitEmpty("validation_status", &T::ValidationStatus),
    OmitEmpty("health_status", &T::HealthStatus), OmitEmpty("access_level", &T::AccessLevel),
    OmitEmpty("private", &T::Private));

}  // namespace quodra::state
