// The English and Russian translation tables, compiled into the program from
// translations/en.json and translations/ru.json: each a flat JSON object from key to text.
#pragma once

#include <string_view>

namespace i18n {

struct Tables {
  std::string_view en;
  std::string_view ru;
};

Tables EmbeddedTables();

}  // namespace i18n
