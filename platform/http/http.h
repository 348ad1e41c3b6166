// The web framework in one include: application and routing (app.h), the request context
// (ctx.h), forms (form.h), cookies (cookie.h), status errors (status.h), HTTP dates (date.h) and
// the views interface (views.h).
#pragma once

#include "platform/http/app.h"
#include "platform/http/cookie.h"
#include "platform/http/ctx.h"
#include "platform/http/date.h"
#include "platform/http/form.h"
#include "platform/http/status.h"
#include "platform/http/views.h"
