// The image view interfaces (Image, ImageCloser) are declared in types.h,
// next to the references that create them; this header is kept so that
// either include works.
#pragma once

#include "types/types.h"
