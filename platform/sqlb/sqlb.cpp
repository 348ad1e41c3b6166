/*
 * Builds SQL text with "?" placeholders and a separate list of the values to bind. The setters
 * only store their parts and return the builder for chaining; ToSql checks them and writes the
 * clauses in SQL order, whatever the order of the calls. The rule throughout is that arguments
 * stand in the order of their placeholders, so each "?" is written together with the push of its
 * value. Table and column names, orderings, suffixes and Expr text go in unquoted and unchecked,
 * so they must be SQL the caller controls. ToSql changes nothing in the builder and can be called
 * again.
 */
#include "platform/sqlb/sqlb.h"

namespace sqlb {

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Appends " WHERE ..." for the conditions, or nothing when there are none.
errors::Result<> AppendWhere(const std::vector<Eq>& where, Statement& st) {
  std::vector<std::string> parts;
  // Conditions follow the order of the Where calls, and within one Eq the order of the map.
  for (const Eq& eq : where) {
    for (const auto& [column, value] : eq) {
      if (const auto* list = std::get_if<List>(&value)) {
        // "IN ()" is not valid in standard SQL, and leaving the condition out would widen the
        // statement to more rows. Arguments may already have been added at this point, so callers
        // discard the statement on error.
        if (list->empty()) {
          return std::unexpected(errors::New("empty IN list for column " + column));
        }
        std::string p = column + " IN (";
        // For column b and the list {3, 4} this gives "b IN (?,?)" and appends 3 and 4.
        for (std::size_t i = 0; i < list->size(); ++i) {
          p += i == 0 ? "?" : ",?";
          st.args.push_back((*list)[i]);
        }
        parts.push_back(p + ")");
      } else {
        // A null value gets the same text, and in SQL an equality comparison with NULL matches no
        // row.
        parts.push_back(column + " = ?");
        st.args.push_back(std::get<Value>(value));
      }
    }
  }
  // Without conditions the text stays as it is, so an update or delete then covers the whole
  // table.
  if (!parts.empty()) st.text += " WHERE " + Join(parts, " AND ");
  return {};
}

}  // namespace

SelectBuilder& SelectBuilder::From(std::string table) {
  table_ = std::move(table);
  return *this;
}
SelectBuilder& SelectBuilder::Where(Eq eq) {
  // Where adds while From, OrderBy and Limit replace. Each Eq is kept apart, so two calls can name
  // the same column and both conditions apply.
  where_.push_back(std::move(eq));
  return *this;
}
SelectBuilder& SelectBuilder::OrderBy(std::string order) {
  order_ = std::move(order);
  return *this;
}
SelectBuilder& SelectBuilder::Limit(std::uint64_t n) {
  limit_ = n;
  return *this;
}

Built SelectBuilder::ToSql() const {
  if (columns_.empty()) {
    return std::unexpected(errors::New("select statements must have at least one result column"));
  }
  if (table_.empty()) return std::unexpected(errors::New("select statements must name a table"));
  Statement st;
  st.text = "SELECT " + Join(columns_, ", ") + " FROM " + table_;
  if (auto ok = AppendWhere(where_, st); !ok) return std::unexpected(ok.error());
  if (!order_.empty()) st.text += " ORDER BY " + order_;
  // The optional tells "no limit" from a limit of zero: Limit(0) still writes "LIMIT 0". The
  // number goes into the text and takes no argument.
  if (limit_) st.text += " LIMIT " + std::to_string(*limit_);
  return st;
}

InsertBuilder& InsertBuilder::Columns(std::vector<std::string> columns) {
  columns_ = std::move(columns);
  return *this;
}
InsertBuilder& InsertBuilder::Values(std::vector<Value> row) {
  // The row's width is not checked until ToSql, so Columns and Values can be called in either
  // order.
  rows_.push_back(std::move(row));
  return *this;
}
InsertBuilder& InsertBuilder::Suffix(std::string suffix) {
  suffix_ = std::move(suffix);
  return *this;
}

Built InsertBuilder::ToSql() const {
  if (table_.empty()) return std::unexpected(errors::New("insert statements must name a table"));
  if (columns_.empty()) {
    return std::unexpected(errors::New("insert statements must have at least one column"));
  }
  if (rows_.empty()) {
    return std::unexpected(errors::New("insert statements must have at least one set of values"));
  }
  Statement st;
  st.text = "INSERT INTO " + table_ + " (" + Join(columns_, ",") + ") VALUES ";
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    // Each row must match the column list, or its placeholders would not line up. Rows are counted
    // from 1 in the message: one value for two columns gives "insert row 1 has 1 values for 2
    // columns".
    if (rows_[r].size() != columns_.size()) {
      return std::unexpected(errors::New("insert row " + std::to_string(r + 1) + " has " +
                                         std::to_string(rows_[r].size()) + " values for " +
                                         std::to_string(columns_.size()) + " columns"));
    }
    st.text += r == 0 ? "(" : ",(";
    for (std::size_t i = 0; i < rows_[r].size(); ++i) {
      st.text += i == 0 ? "?" : ",?";
      st.args.push_back(rows_[r][i]);
    }
    st.text += ")";
  }
  if (!suffix_.empty()) st.text += " " + suffix_;
  return st;
}

UpdateBuilder& UpdateBuilder::Set(std::string column, std::variant<Value, Expr> value) {
  // A vector keeps the assignments in call order, unlike the sorted columns of an Eq.
  set_.emplace_back(std::move(column), std::move(value));
  return *this;
}
UpdateBuilder& UpdateBuilder::Where(Eq eq) {
  where_.push_back(std::move(eq));
  return *this;
}

Built UpdateBuilder::ToSql() const {
  if (table_.empty()) return std::unexpected(errors::New("update statements must name a table"));
  if (set_.empty()) {
    return std::unexpected(errors::New("update statements must have at least one Set clause"));
  }
  Statement st;
  std::vector<std::string> parts;
  for (const auto& [column, value] : set_) {
    // An Expr is written out in place and adds neither a placeholder nor an argument.
    if (const auto* e = std::get_if<Expr>(&value)) {
      parts.push_back(column + " = " + e->sql);
    } else {
      parts.push_back(column + " = ?");
      st.args.push_back(std::get<Value>(value));
    }
  }
  st.text = "UPDATE " + table_ + " SET " + Join(parts, ", ");
  // This must follow the loop above, because the SET placeholders precede those of WHERE: setting
  // a to 1 where id is 7 needs the arguments {1, 7}.
  if (auto ok = AppendWhere(where_, st); !ok) return std::unexpected(ok.error());
  return st;
}

DeleteBuilder& DeleteBuilder::Where(Eq eq) {
  where_.push_back(std::move(eq));
  return *this;
}

Built DeleteBuilder::ToSql() const {
  if (table_.empty()) return std::unexpected(errors::New("delete statements must name a table"));
  Statement st;
  st.text = "DELETE FROM " + table_;
  if (auto ok = AppendWhere(where_, st); !ok) return std::unexpected(ok.error());
  return st;
}

SelectBuilder Select(std::vector<std::string> columns) { return SelectBuilder(std::move(columns)); }
InsertBuilder Insert(std::string table) { return InsertBuilder(std::move(table)); }
UpdateBuilder Update(std::string table) { return UpdateBuilder(std::move(table)); }
DeleteBuilder Delete(std::string table) { return DeleteBuilder(std::move(table)); }

}  // namespace sqlb
