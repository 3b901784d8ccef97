// --comm: which command names pick a record.  One rule for every place that
// applies it: the capture store's reader asks it of each stored record's
// comm (what the collector looked up as the record arrived, else the tag of
// its "TAG[PID]: " mark), and the viewer of each record of a channel it
// listens to itself, with the name of the record's pid looked up as the
// record is shown (process_names.h).
//
// A name picks a record when it is the record's command name byte for
// byte: no pattern, no prefix, case counts.  /proc/<pid>/comm holds at
// most 15 bytes, so a longer name picks only the tags the store fell back
// to.  A record without a command name (no pid, or a process that is gone
// and no tag) is picked by no name.  Pure, no state.
#ifndef RAVELIN_TOOLS_COMM_MATCH_H
#define RAVELIN_TOOLS_COMM_MATCH_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravelin::tools {

// Whether `comm`, a record's command name (nothing when it has none), is
// one of `names`.
bool CommMatches(const std::vector<std::string>& names, std::optional<std::string_view> comm);

}  // namespace ravelin::tools

#endif
