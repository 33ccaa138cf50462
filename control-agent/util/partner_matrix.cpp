/*
 * Decides whether two agent versions may become partners. Both versions are cut to three parts;
 * this side's short form selects a row of a fixed table, and the other side's is compared with
 * that row's bounds. Each refusal goes through refuse, which gives it the same code.
 */
#include "control-agent/util/partner_matrix.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "control-agent/util/banner.h"
#include "control-agent/util/text_internal.h"

namespace jorv::controlagent::util {
namespace {

// The first three dotted parts joined, or nothing when there are fewer.
std::optional<std::string> shortForm(std::string_view v) {
  std::vector<std::string_view> parts = internal::SplitText(v, '.');
  if (parts.size() < 3) return std::nullopt;
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

Error refuse(Error e) { return errors::WithCode(e, errors::GRC_INTERNAL_ERROR, false); }

}  // namespace

const std::map<std::string, MatrixElement, std::less<>>& PartnerMatrix() {
  // Built on the first call and never changed, so references into it stay valid.
  static const std::map<std::string, MatrixElement, std::less<>> m = {
      {"8.1.15", {"8.1.15", "8.1.15"}}, {"8.1.16", {"8.1.16", "N/A"}}, {"8.1.17", {"8.1.16", "N/A"}},
      {"8.1.18", {"8.1.16", "N/A"}},    {"8.1.19", {"8.1.16", "N/A"}}, {"8.1.20", {"8.1.16", "N/A"}},
      {"8.1.21", {"8.1.16", "N/A"}},    {"8.1.22", {"8.1.16", "N/A"}},
  };
  return m;
}

Error IsAllowedByPartnerMatrix(std::string_view thisVersion, std::string_view otherVersion) {
  auto key = shortForm(thisVersion);
  if (!key) return refuse(errors::Errorf("invalid source version {}", thisVersion));
  auto other = shortForm(otherVersion);
  if (!other) return refuse(errors::Errorf("invalid target version {}", otherVersion));
  // The lookup is by exact text, so a version without a row is refused, however new it is.
  auto it = PartnerMatrix().find(*key);
  if (it == PartnerMatrix().end()) return refuse(errors::Errorf("no matrix record found for {}", thisVersion));
  const MatrixElement& e = it->second;
  auto low = CompareVersion(*other, e.Min);
  if (!low.ok()) return refuse(low.error());
  if (*low < 0) {
    return refuse(errors::Errorf("other version {} is less than the min requirement of matrix {}", otherVersion, e.Min));
  }
  if (e.Max != "N/A") {
    auto high = CompareVersion(*other, e.Max);
    if (!high.ok()) return refuse(high.error());
    if (*high > 0) {
      return refuse(
          errors::Errorf("other version {} is more than the max requirement of matrix {}", otherVersion, e.Max));
    }
  }
  return {};
}

}  // namespace jorv::controlagent::util
