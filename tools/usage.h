// The ravelin command's words for the usage errors that its parser (CLI11)
// finds, in the one form of the command's own (UsageError in common.h):
//   ravelin: <what is wrong>; <what to type instead>
// The message is told from the parser's state (the subcommand being parsed,
// the options given, the arguments left over), not from CLI11's wording.
// The validators of option values are here too, so that their words are the
// command's.
#ifndef RAVELIN_TOOLS_USAGE_H
#define RAVELIN_TOOLS_USAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace ravelin::tools {

// For CLI::App::failure_message of the top-level app: the whole message for
// a failed parse, line end included.
std::string FailureMessage(const CLI::App* app, const CLI::Error& e);

// Accepts numbers above zero; only whole ones when `whole`.
CLI::Validator AboveZero(bool whole);
// Accepts whole numbers of 0 and above.
CLI::Validator ZeroOrMore();
// Accepts one of `choices`, which the option's description names.
CLI::Validator OneOf(std::vector<std::string> choices);
// Accepts a size (quantity.h) of at least `minimum` bytes.
CLI::Validator ByteSize(std::uint64_t minimum);
// Accepts a duration (quantity.h) above zero.
CLI::Validator Duration();

// The smallest store capture accepts: room for a few batches.
inline constexpr std::uint64_t kMinStoreSize = std::uint64_t{1} << 20;

}  // namespace ravelin::tools

#endif
