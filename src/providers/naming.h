// Two small rules shared by everything that puts a provider into a file
// name, a path or a URL: the platform key of the running system and the
// provider-name check.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quodra::providers {

// The running system's platform key: "linux", "darwin" or "windows", "_",
// then "amd64" or "arm64" (e.g. "linux_amd64").
std::string GetPlatform();

// Accepts 1 to 64 characters, ASCII letters, digits, "-" and "_", starting
// with a letter or a digit. Anything else is refused with
// "invalid provider name: NAME" (NAME Go-quoted), so that a name can never
// leave the directory it is joined to or change the URL it is put into.
base::Error ValidateProviderName(std::string_view name);

// A version text: 1 to 64 ASCII letters, digits, ".", "_", "-" and "+",
// starting with a letter or a digit; else "invalid version: VERSION"
// (Go-quoted). Like a name, it can then neither leave a directory nor
// change a URL.
base::Error ValidateProviderVersion(std::string_view version);

// A release repository, "OWNER/REPOSITORY": two segments of the version
// form joined by one "/"; else "invalid repository: REPOSITORY" (Go-quoted).
base::Error ValidateProviderRepository(std::string_view repository);

// A platform key: 1 to 64 ASCII letters, digits and "_", starting with a
// letter or a digit; else "invalid platform: PLATFORM" (Go-quoted).
base::Error ValidateProviderPlatform(std::string_view platform);

// The file name of a provider's executable: "quodra-provider-NAME".
std::string ProviderBinaryName(std::string_view name);

}  // namespace quodra::providers
