// The partner version matrix: which agent versions may become replication
// partners.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::controlagent::util {

// The partner versions one version accepts, three dotted numbers each.
struct MatrixElement {
  std::string Min;
  std::string Max;  // "N/A": no upper bound
};

// By a version's first three dotted parts; fixed for the life of the program.
const std::map<std::string, MatrixElement, std::less<>>& PartnerMatrix();

// No error when an agent of thisVersion may partner with one of
// otherVersion (only the first three parts of each count); otherwise the
// reason, coded 5. Both versions have been read from banners first
// (ParseOutVersionFromBanner).
Error IsAllowedByPartnerMatrix(std::string_view thisVersion, std::string_view otherVersion);

}  // namespace jorv::controlagent::util
