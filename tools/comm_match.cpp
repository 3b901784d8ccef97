/*
 * Compares a record's command name with the wanted ones until one is equal; an empty list picks
 * nothing.
 */
#include "tools/comm_match.h"

#include <algorithm>

namespace ravelin::tools {

bool CommMatches(const std::vector<std::string>& names, std::optional<std::string_view> comm) {
  if (!comm) return false;
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return name == *comm; });
}

}  // namespace ravelin::tools
