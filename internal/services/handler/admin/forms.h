// Forms as page data. Password fields are never handed to a template, so no page can print one
// back.
#pragma once

#include "internal/models/models.h"
#include "platform/value/value.h"

namespace admin {

inline value::Value LoginFormValue(const models::LoginForm& f) {
  return value::Map{{"Username", f.Username}};
}

inline value::Value ChangePasswordFormValue(const models::ChangePasswordForm&) {
  return value::Map{};
}

}  // namespace admin
