// Helpers the pool files share: a scope guard and the text of a result cell.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "api/admin_command.h"

namespace jorv::controlagent::pod::internal {

struct ScopeExit {
  std::function<void()> f;
  ~ScopeExit() {
    if (f) f();
  }
};

// The text of a column of a result row; none when missing or not text.
inline std::optional<std::string> TextCell(const std::map<std::string, api::CellValue>& row, const std::string& col) {
  auto it = row.find(col);
  if (it == row.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

}  // namespace jorv::controlagent::pod::internal
