// Image names of the form transport:reference, and the registration of every
// transport built into the program. This is the one module that names the
// concrete transports.
#pragma once

#include <memory>
#include <string_view>

#include "types/types.h"

namespace imgferry::transports::alltransports {

// Registers the built-in transports in transports::Default(). Runs once, also
// when called repeatedly or from several threads; it also runs during static
// initialisation of any program that links this module, so the registry is
// complete before main() parses the command line.
void RegisterBuiltins();

// Parses a full image name. The text before the first ":" names the
// transport, which parses the rest (later colons belong to the reference).
// Fails with "Invalid image name \"%s\", expected colon-separated
// transport:reference" when there is no colon, and with "Invalid image name
// \"%s\", unknown transport \"%s\"" (kind UnknownTransport) when no such
// transport is registered; errors of the transport's ParseReference are
// returned unchanged.
Result<std::shared_ptr<const types::ImageReference>> ParseImageName(std::string_view imgName);

// The transport named by the text before the first ":", or null when there is
// no colon or no such transport.
const types::ImageTransport* TransportFromImageName(std::string_view imageName);

// Whether destinations of transport act on the DirForceCompress and
// DirForceDecompress settings of their SystemContext (only the directory
// transport's do), so that callers can warn when those settings would be
// ignored.
bool HonoursDirCompressionSettings(const types::ImageTransport& transport);

}  // namespace imgferry::transports::alltransports
