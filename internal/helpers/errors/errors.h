// The system's error values and Wrap, under the directory the rest of internal/ names them by.
// errors::Wrap("get", cause) gives "get: " + cause's text and keeps cause for errors::Is.
#pragma once

#include "platform/errors/errors.h"  // IWYU pragma: export
