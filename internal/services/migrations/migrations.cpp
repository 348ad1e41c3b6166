/*
 * Keeps the names of the applied migrations in a set and warns about each known one that is not in
 * it.
 */
#include "internal/services/migrations/migrations.h"

#include "basekit/logger/logger.h"
#include "platform/strfmt/strfmt.h"

namespace migrations {

Applied::Applied(const std::vector<models::Migration>& applied) {
  for (const auto& m : applied) names_.insert(m.Name);
}

// Only the name counts; an applied migration absent from kKnown causes no warning.
bool Applied::Has(const Migration& m) const { return names_.contains(m.name); }

void Applied::WarnMissing() const {
  for (const Migration& m : kKnown) {
    if (Has(m)) continue;
    basekit::logger::WarnAtStart(strfmt::Format(
        "migration %s is not applied: %s stay off until scripts/migrate.sh applies it", m.name,
        m.feature));
  }
}

}  // namespace migrations
