/*
 * Checks the builders by comparing their text and arguments with expected values, without a
 * database. One table holds statements that must build and the other holds statements that ToSql
 * must refuse. In both, the builders run while the array is initialised, and the loop only looks
 * at the results.
 */
#include "platform/sqlb/sqlb.h"

#include <gtest/gtest.h>

namespace sqlb {
namespace {

TEST(Builder, LaysOutStatements) {
  struct Case {
    Built built;
    std::string text;
    std::vector<Value> args;
  } cases[] = {
      {Select({"id", "url"}).From("t").ToSql(), "SELECT id, url FROM t", {}},
      // Equality conditions come in alphabetical order of their columns, with their arguments.
      {Select({"a"}).From("t").Where(Eq{{"url", "x"}, {"language", 2}}).Limit(1).ToSql(),
       "SELECT a FROM t WHERE language = ? AND url = ? LIMIT 1",
       {2, "x"}},
      {Select({"a"})
           .From("t")
           .Where(Eq{{"z", true}})
           .Where(Eq{{"b", 1u}})
           .OrderBy("a DESC")
           .ToSql(),
       "SELECT a FROM t WHERE z = ? AND b = ? ORDER BY a DESC",
       {true, 1u}},
      {Insert("t")
           .Columns({"a", "b"})
           .Values({1, "x"})
           .Values({2, nullptr})
           .Suffix("RETURNING id")
           .ToSql(),
       "INSERT INTO t (a,b) VALUES (?,?),(?,?) RETURNING id",
       {1, "x", 2, nullptr}},
      {Update("t").Set("a", 1).Set("b", Expr{"NOW()"}).Where(Eq{{"id", 7}}).ToSql(),
       "UPDATE t SET a = ?, b = NOW() WHERE id = ?",
       {1, 7}},
      {Delete("t").Where(Eq{{"a", 1}}).Where(Eq{{"b", List{3, 4}}}).ToSql(),
       "DELETE FROM t WHERE a = ? AND b IN (?,?)",
       {1, 3, 4}},
      {Delete("t").ToSql(), "DELETE FROM t", {}},
  };
  for (const Case& c : cases) {
    // ASSERT rather than EXPECT, because the next lines dereference the result and that needs a
    // value.
    ASSERT_TRUE(c.built) << c.text << ": " << c.built.error().Message();
    EXPECT_EQ(c.built->text, c.text);
    // Values are equal only when they hold the same type as well as the same number, so an
    // argument given as 1u has to be expected as 1u and not as 1.
    EXPECT_EQ(c.built->args, c.args) << c.text;
  }
}

TEST(Builder, RefusesIncompleteStatements) {
  // The cases leave out a table, the columns, the values or the Set clause, give a row that is too
  // short, or pass an empty IN list.
  const Built cases[] = {
      Select({"a"}).ToSql(),
      Select({}).From("t").ToSql(),
      Insert("").Columns({"a"}).Values({1}).ToSql(),
      Insert("t").Values({1}).ToSql(),
      Insert("t").Columns({"a"}).ToSql(),
      Insert("t").Columns({"a", "b"}).Values({1}).ToSql(),
      Update("t").Where(Eq{{"id", 1}}).ToSql(),
      Update("").Set("a", 1).ToSql(),
      Delete("").ToSql(),
      Delete("t").Where(Eq{{"id", List{}}}).ToSql(),
      Select({"a"}).From("t").Where(Eq{{"id", List{}}}).ToSql(),
  };
  for (const Built& b : cases) {
    // The text is read only when the check fails, which is when the result does hold a statement.
    EXPECT_FALSE(b) << b->text;
  }
}

}  // namespace
}  // namespace sqlb
