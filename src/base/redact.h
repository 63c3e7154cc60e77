// Values that must never be shown: the connection settings a project reads
// from sensitive variables. Whatever the run writes for people to read (the
// run log, the diagnostic lines, the lines forwarded from plug-ins, a
// printed error) passes through Redact, which writes "(sensitive)" in place
// of every registered value, so that an error text quoting a setting (a
// database file that does not open, a host that does not answer) does not
// show it.
//
// A value shorter than four characters is not registered: replacing it
// everywhere would garble unrelated text while hiding little. Both calls
// may be made from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quodra::base {

// Adds `value` to the values Redact hides, for the rest of the process.
void RegisterSecret(std::string value);

// `text` with every registered value replaced by "(sensitive)".
std::string Redact(std::string_view text);

}  // namespace quodra::base
