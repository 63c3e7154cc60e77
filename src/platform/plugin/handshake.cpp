/*
 * Parses and checks the plug-in's handshake line field by field and stops at the first field that
 * fails, with an error that quotes the trimmed line. FormatHandshakeLine writes the five-field
 * form ending in netrpc.
 */
#include "platform/plugin/handshake.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"

namespace quodra::platform::plugin {

namespace {

bool ParseVersion(std::string_view text, int& out) {
  // from_chars must consume the whole field, so "1x", " 1" and "" are all rejected.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

base::Result<HandshakeLine> ParseHandshakeLine(std::string_view line, int appVersion,
                                               const std::vector<std::string>& allowedProtocols) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto fail = [&](const std::string& reason) {
    return base::Error::Format("invalid handshake line {}: {}", base::Quote(line), reason);
  };
  std::vector<std::string> parts = base::Split(line, "|");
  if (parts.size() != 4 && parts.size() != 5) {
    return fail("expected 4 or 5 fields separated by \"|\"");
  }
  HandshakeLine h;
  if (!ParseVersion(parts[0], h.coreVersion) || h.coreVersion != kCoreProtocolVersion) {
    return fail(fmt::format("incompatible core protocol version {} (want {})",
                            base::Quote(parts[0]), kCoreProtocolVersion));
  }
  if (!ParseVersion(parts[1], h.appVersion) || h.appVersion != appVersion) {
    return fail(fmt::format("incompatible plugin protocol version {} (want {})",
                            base::Quote(parts[1]), appVersion));
  }
  h.network = parts[2];
  if (h.network != "unix" && h.network != "tcp") {
    return fail(fmt::format("unknown network {}", base::Quote(h.network)));
  }
  h.address = parts[3];
  if (h.address.empty()) return fail("empty address");
  // A four-field line means netrpc, which must still appear in allowedProtocols.
  h.protocol = parts.size() == 5 ? parts[4] : std::string(kProtocolNetRPC);
  if (std::find(allowedProtocols.begin(), allowedProtocols.end(), h.protocol) ==
      allowedProtocols.end()) {
    return fail(fmt::format("unsupported protocol {} (allowed: {})", base::Quote(h.protocol),
                            base::Join(allowedProtocols, ", ")));
  }
  return h;
}

std::string FormatHandshakeLine(int appVersion, std::string_view network,
                                std::string_view address) {
  return fmt::format("{}|{}|{}|{}|{}\n", kCoreProtocolVersion, appVersion, network, address,
                     kProtocolNetRPC);
}

}  // namespace quodra::platform::plugin
