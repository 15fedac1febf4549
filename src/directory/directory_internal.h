// Shared by the directory source and destination.
#pragma once

#include "directory/directory_transport.h"
#include "internal/private/private.h"
#include "internal/signature/signature.h"

namespace imgferry::directory {}  // namespace imgferry::directory
