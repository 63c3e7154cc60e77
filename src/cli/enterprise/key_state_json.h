// The JSON field tables of the key state records. Included only by the .cpp
// files that encode or decode them: it pulls in nlohmann/json.hpp.
#pragma once

#include "base/json_fields.h"
#include "cli/enterprise/key_state.h"

namespace quodra::cli::enterprise {

QUODRA_JSON_FIELDS(KeyAuditEvent, Always("timestamp", &T::Timestamp),
                   Always("operation", &T::Operation), Always("auth_level", &T::AuthLevel),
                   Always("success", &T::Success), OmitEmpty("ip_address", &T::IPAddress),
                   OmitEmpty("user_agent", &T::UserAgent),
                   OmitEmpty("error_reason", &T::ErrorReason));

QUODRA_JSON_FIELDS(KeyState, Always("public_key_fingerprint", &T::PublicKeyFingerprint),
                   Always("key_generated_at", &T::KeyGeneratedAt),
                   Always("last_used", &T::LastUsed),
                   Always("permission_level", &T::PermissionLevel),
                   Always("audit_trail", &T::AuditTrail));

}  // namespace quodra::cli::enterprise
