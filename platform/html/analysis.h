// The escaping analysis: the context of every action, and so its escaper, fixed once when the
// template is loaded. Internal to the engine.
//
// The analysis walks the tree from HTML text, moving the context over literal text with Advance
// and giving each printing action the escaper of the context it stands in. Both branches of an
// {{if}} or {{with}} must end in the same context, and a {{range}} body must end where it
// started, since it may run after itself; {{template}} and the layout function stand in HTML
// text only, and a template ends in HTML text. An action where no escaper is safe (an ambiguous
// part of a URL, a context that cannot hold a value) fails the template.
#pragma once

#include <expected>

#include "platform/html/tree.h"

namespace html::detail {

// Sets the escaper of every action of t; last_line is the line of the source's end, for the
// message of a template that does not end in HTML text.
std::expected<void, Failure> Analyze(Template& t, int last_line);

}  // namespace html::detail
