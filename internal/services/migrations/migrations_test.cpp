// What the server reads of the migration record, on the real MariaDB of the test run.
#include "internal/services/migrations/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "basekit/db/testing/dbtest.h"
#include "internal/adapters/repositories.h"
#include "internal/repositories/repositories.h"

namespace migrations {
namespace {

// A landed migration renumbered or renamed without its constant would switch its feature off
// for good: every constant must name a file.
TEST(Known, EveryMigrationNamesAFileOfTheTree) {
  for (const Migration& m : kKnown) {
    // Names are stored without the extension, which is added here; a constant that already ended
    // in .sql would look for a file that ends in it twice and fail.
    const std::filesystem::path file =
        std::filesystem::path(QB_SOURCE_DIR) / "db/migrations" / (std::string(m.name) + ".sql");
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
}

// No database is needed: the records are built by hand, all of kKnown but one, so Has must tell
// the present from the absent by name alone.
TEST(Applied, WarnsOnlyAboutTheMissingOnes) {
  // Every known one but the modification times.
  std::vector<models::Migration> records;
  for (const auto& m : kKnown) {
    if (m.name != kArticleModifiedAt.name) records.push_back({std::string(m.name)});
  }
  const Applied applied(records);
  EXPECT_TRUE(applied.Has(kArticleTranslation));
  EXPECT_FALSE(applied.Has(kArticleModifiedAt));
  // Capturing starts before WarnMissing and the whole output is compared, so a second warning,
  // about a migration that is present, would fail the test too.
  testing::internal::CaptureStderr();
  applied.WarnMissing();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "WARN migration 0002_article_modified_at is not applied: modification times of "
            "articles stay off until scripts/migrate.sh applies it\n");
}

class Record : public ::testing::Test {
 protected:
  std::vector<std::string> Names() {
    auto got = store->GetApplied(ctx::Background());
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> out;
    // A failed read has already failed the expectation above; value_or turns it into an empty
    // list, so the loop has something to walk.
    for (const auto& m : got.value_or(std::vector<models::Migration>{})) out.push_back(m.Name);
    return out;
  }
  void Open(dbtest::Migrations m) {
    tmp = std::make_unique<dbtest::TempDatabase>(*server, true, m);
    handle = tmp->Open();
    store = repositories::InitMigrationRepository(adapters::Adapt<repositories::DB>(*handle));
  }
  void SetUp() override {
    QB_NEED_DB(s);
    server = s;
  }
  // Members are destroyed in reverse order: the store first, then the handle, and only then the
  // temporary database they work on.
  std::optional<dbtest::Server> server;
  std::unique_ptr<dbtest::TempDatabase> tmp;
  std::shared_ptr<basekit::db::DB> handle;
  std::shared_ptr<repositories::MigrationRepository> store;
};

TEST_F(Record, OlderSchemaHasNoneAndMigratedHasEveryKnownOne) {
  Open(dbtest::Migrations::None);
  EXPECT_TRUE(Names().empty());
  // The same store is asked again after migrating, so its first, empty answer must not stick.
  tmp->Migrate();
  const std::vector<std::string> names = Names();
  for (const Migration& m : kKnown) {
    EXPECT_NE(std::find(names.begin(), names.end(), m.name), names.end()) << m.name;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(Record, MigrationThatStoppedPartWayIsNotApplied) {
  Open(dbtest::Migrations::Applied);
  // The row stays and only its time is cleared; a store that listed every row would still report
  // this migration.
  tmp->Exec("UPDATE schema_migration SET applied_at = NULL WHERE name = '" +
            std::string(kArticleModifiedAt.name) + "'");
  auto got = store->GetApplied(ctx::Background());
  ASSERT_TRUE(got) << got.error().Message();
  const Applied applied(*got);
  EXPECT_TRUE(applied.Has(kArticleTranslation));
  EXPECT_FALSE(applied.Has(kArticleModifiedAt));
}

}  // namespace
}  // namespace migrations
