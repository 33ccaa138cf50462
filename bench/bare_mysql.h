// A bare Connector/C session of the test account (JORV_TEST_DB_HOST, _PORT,
// _USER, _PASSWORD: eval "$(scripts/mariadb env)") on one database: the
// anchor the control agent's queries are read against. Failures are gtest
// failures.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace jorv::bench {

struct BareMysql {
  explicit BareMysql(const std::string& database) {
    conn = mysql_init(nullptr);
    const char* pw = std::getenv("JORV_TEST_DB_PASSWORD");
    if (!mysql_real_connect(conn, std::getenv("JORV_TEST_DB_HOST"), std::getenv("JORV_TEST_DB_USER"), pw ? pw : "",
                            database.c_str(), static_cast<unsigned>(std::atoi(std::getenv("JORV_TEST_DB_PORT"))),
                            nullptr, 0))
      ADD_FAILURE() << mysql_error(conn);
  }
  ~BareMysql() { mysql_close(conn); }
  BareMysql(const BareMysql&) = delete;
  BareMysql& operator=(const BareMysql&) = delete;

  // A statement; its result, if any, is for the caller to store.
  void Exec(const std::string& q) {
    if (mysql_real_query(conn, q.data(), q.size())) ADD_FAILURE() << mysql_error(conn) << ": " << q.substr(0, 200);
  }
  // Every row of q as SQL literals, one text per row: "(a,b,...)".
  std::vector<std::string> Tuples(const std::string& q) {
    std::vector<std::string> out;
    Exec(q);
    MYSQL_RES* res = mysql_store_result(conn);
    if (!res) return out;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* len = mysql_fetch_lengths(res);
      std::string t = "(";
      for (unsigned i = 0; i < n; ++i) {
        if (i) t += ',';
        if (!row[i]) {
          t += "NULL";
          continue;
        }
        std::string esc(len[i] * 2 + 1, '\0');
        esc.resize(mysql_real_escape_string(conn, esc.data(), row[i], len[i]));
        t += '\'' + esc + '\'';
      }
      out.push_back(t + ")");
    }
    mysql_free_result(res);
    return out;
  }
  // The first two columns of every row of q, as numbers.
  std::vector<std::pair<int64_t, int64_t>> Pairs(const std::string& q) {
    std::vector<std::pair<int64_t, int64_t>> out;
    Exec(q);
    MYSQL_RES* res = mysql_store_result(conn);
    while (MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr)
      out.emplace_back(row[0] ? std::atoll(row[0]) : 0, row[1] ? std::atoll(row[1]) : 0);
    if (res) mysql_free_result(res);
    return out;
  }
  // Rows of q, fetched whole.
  uint64_t Rows(const std::string& q) {
    Exec(q);
    MYSQL_RES* res = mysql_store_result(conn);
    if (!res) return 0;
    uint64_t n = 0;
    while (mysql_fetch_row(res)) ++n;
    mysql_free_result(res);
    return n;
  }
  MYSQL* conn;
};

}  // namespace jorv::bench
