/*
 * Turns a failed CLI11 parse into a one-line message in the command's own words, and supplies
 * validators whose refusals fit that message. FailureMessage picks the case by the error's exit
 * code, then reads the app and the parsed subcommand for the argument left over, the pair of
 * options in conflict or the option named at the start of the error text. Each case either returns
 * a finished line or breaks to a fallback that reuses CLI11's text. The validators return an empty
 * string to accept and a phrase starting with "takes" to refuse. FailureMessage puts the option's
 * name in front of that phrase, so the two must change together.
 */
#include "tools/usage.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "tools/common.h"
#include "tools/escape.h"
#include "tools/quantity.h"

namespace ravelin::tools {
namespace {

// The first subcommand being parsed; null before one is named.
const CLI::App* ParsedSubcommand(const CLI::App* app) {
  // Called without a filter, this lists the subcommands met on the command line, not those
  // defined.
  std::vector<CLI::App*> parsed = app->get_subcommands();
  return parsed.empty() ? nullptr : parsed.front();
}

// An empty name stands for "no subcommand" in the helpers below and in HelpHint.
std::string SubcommandName(const CLI::App* sub) {
  return sub != nullptr ? sub->get_name() : std::string();
}

// An option as the user types it; a positional argument by its role.
std::string AsTyped(const CLI::Option* option) {
  // A positional named "channel" becomes "CHANNEL". Only the displayed text changes: the
  // comparisons in ConflictingOptions use get_name(), which stays "channel".
  if (option->nonpositional()) return option->get_name();
  std::string name = option->get_name();
  // toupper is undefined for a negative char, hence the cast to unsigned char first.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The option of `sub` (or of the top-level app) that an error is about.
// CLI11 puts the name of the option first in such errors, and only our own
// names are looked for, the longest that fits.
const CLI::Option* ConcernedOption(const CLI::App* app, const CLI::App* sub,
                                   const std::string& what) {
  const CLI::Option* found = nullptr;
  // The subcommand comes first and the size test below is strict, so on equal names its option
  // wins over the top-level one.
  for (const CLI::App* a : {sub, app}) {
    if (a == nullptr) continue;
    for (const CLI::Option* o : a->get_options()) {
      // The colon is part of the match: "--syslog" does not claim an error that starts with
      // "--syslog-max-priority:".
      const std::string head = o->get_name() + ":";
      if (what.compare(0, head.size(), head) == 0 &&
          (found == nullptr || o->get_name().size() > found->get_name().size()))
        found = o;
    }
  }
  return found;
}

// The first argument left over: the top-level app's, then the subcommand's.
bool FirstExtra(const CLI::App* app, const CLI::App* sub, std::string* out) {
  // `out` is written only when something was left over.
  for (const CLI::App* a : {app, sub}) {
    if (a == nullptr) continue;
    std::vector<std::string> left = a->remaining();
    if (!left.empty()) {
      *out = left.front();
      return true;
    }
  }
  return false;
}

std::string UsageLine(const std::string& problem, const std::string& hint) {
  return "ravelin: " + problem + "; " + hint + "\n";
}

std::string Quoted(const std::string& word) { return "'" + EscapeText(word) + "'"; }

// An argument that nothing took: an option unknown here, or one word too many.
std::string UnexpectedArgument(const std::string& sub, const std::string& extra) {
  // A lone "-" is one character long, so it counts as an unexpected word and not as an option.
  if (extra.size() > 1 && extra[0] == '-') {
    std::string problem = "unknown option " + Quoted(extra);
    if (sub.empty()) return UsageLine(problem, "options follow the subcommand; " + HelpHint(sub));
    problem += " for 'ravelin " + sub + "'";
    if (sub == "send")
      return UsageLine(problem, "to send text that begins with '-' use: ravelin send -- TEXT");
    return UsageLine(problem, HelpHint(sub));
  }
  const std::string problem = "unexpected argument " + Quoted(extra);
  if (sub == "dump") return UsageLine(problem, "dump shows one channel: ravelin dump [CHANNEL]");
  if (sub == "clear") return UsageLine(problem, "clear takes one channel: ravelin clear [CHANNEL]");
  if (sub == "list")
    return UsageLine(problem, "to list only some channels use: ravelin list -c NAME...");
  return UsageLine(problem, HelpHint(sub));
}

// Two options given together that exclude each other, and what to do.
std::string ConflictingOptions(const std::string& sub, const CLI::Option* a, const CLI::Option* b) {
  // Matches the pair in either order, since which option arrives as `a` depends on the order in
  // which the caller finds them.
  auto is = [&](const char* x, const char* y) {
    return (a->get_name() == x && b->get_name() == y) || (a->get_name() == y && b->get_name() == x);
  };
  std::string problem = AsTyped(a) + " cannot be used with " + AsTyped(b);
  if (is("--json", "--format"))
    return UsageLine(problem, "--json is the same as -o json: give one of them");
  if (is("--raw", "text"))
    return UsageLine("--raw sends standard input and takes no TEXT",
                     "to send TEXT use: ravelin send TEXT");
  if (is("--raw", "--tag"))
    return UsageLine(
        problem,
        "--raw sends bytes without adding anything; to tag lines use: ravelin send -t TAG");
  if (is("--stale", "channel") || is("--stale", "--channel"))
    return UsageLine("--stale removes every stale channel and takes no channel",
                     "to clear one channel use: ravelin clear CHANNEL");
  // Must stay below the pairs that name --raw with "text" or "--tag": it catches the remaining
  // conflicts of --raw, and placed earlier it would hide their more specific hints.
  if (a->get_name() == "--raw" || b->get_name() == "--raw")
    return UsageLine(problem, "--raw shows whole blocks, unfiltered; drop one of them");
  return UsageLine(problem, HelpHint(sub));
}

}  // namespace

std::string FailureMessage(const CLI::App* app, const CLI::Error& e) {
  const CLI::App* sub = ParsedSubcommand(app);
  const std::string sub_name = SubcommandName(sub);
  const std::string what = e.what();
  // Excluding pairs are looked for in one app only: the subcommand's once there is one, else the
  // top-level's.
  const CLI::App* scope = sub != nullptr ? sub : app;
  switch (static_cast<CLI::ExitCodes>(e.get_exit_code())) {
    case CLI::ExitCodes::ExtrasError: {
      std::string extra;
      if (FirstExtra(app, sub, &extra)) return UnexpectedArgument(sub_name, extra);
      break;
    }
    case CLI::ExitCodes::RequiredError: {
      // Checked before what is left over: an unknown option in front of any
      // subcommand ends up here.
      std::string extra;
      // With "ravelin --bogus" no subcommand is parsed and "--bogus" is left over, so the user
      // reads about the unknown option instead of a missing subcommand.
      if (FirstExtra(app, sub, &extra)) return UnexpectedArgument(sub_name, extra);
      if (sub == nullptr)
        return UsageLine(
            "no subcommand given",
            "use one of view, ui, send, run, capture, dump, clear or list, as in 'ravelin view' (" +
                HelpHint("") + ")");
      if (sub_name == "run")
        return UsageLine("run needs a command to run",
                         "use: ravelin run [-c NAME] [-t TAG] [-q] -- COMMAND [ARG...]");
      break;
    }
    case CLI::ExitCodes::ExcludesError:
      for (const CLI::Option* a : scope->get_options()) {
        // An option counts only if it was given. The first pair with both sides given is reported,
        // even when there are more conflicts.
        if (a->count() == 0) continue;
        for (const CLI::Option* b : a->get_excludes())
          if (b->count() > 0) return ConflictingOptions(sub_name, a, b);
      }
      break;
    case CLI::ExitCodes::ArgumentMismatch:
      if (const CLI::Option* o = ConcernedOption(app, sub, what)) {
        if (o->get_name() == "--syslog")  // its value comes after '='
          return UsageLine("--syslog= needs a FACILITY",
                           "use --syslog=local0 and the like, or --syslog alone for user");
        return UsageLine(AsTyped(o) + " needs a " + o->get_type_name(), HelpHint(sub_name));
      }
      break;
    case CLI::ExitCodes::ValidationError:
      // The validators are ours (below): what follows the option's name is
      // in our words.
      if (const CLI::Option* o = ConcernedOption(app, sub, what)) {
        // Steps over the name and its colon, which ConcernedOption has just matched at the start
        // of `what`. For "--count: takes ..." the name has 7 characters, so skip starts at 8, on
        // the space, and the loop moves it to 9, on "takes".
        std::size_t skip = o->get_name().size() + 1;
        while (skip < what.size() && what[skip] == ' ') ++skip;
        return UsageLine(AsTyped(o) + " " + what.substr(skip), HelpHint(sub_name));
      }
      break;
    case CLI::ExitCodes::ConversionError:
      // Quotes the first value the option holds; front() needs the check for an empty list.
      if (const CLI::Option* o = ConcernedOption(app, sub, what))
        return UsageLine(AsTyped(o) + " cannot take " +
                             (o->results().empty() ? "that value" : Quoted(o->results().front())),
                         HelpHint(sub_name));
      break;
    default: break;
  }
  // Nothing above should leave this, but a message is better than none.
  std::string text = what;
  // The text follows "ravelin: ", so it starts in lower case. The test for empty text guards the
  // access to text[0].
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return UsageLine(text, HelpHint(sub_name));
}

CLI::Validator AboveZero(bool whole) {
  return CLI::Validator(
      [whole](std::string& value) -> std::string {
        char* end = nullptr;
        // strtoll and strtod set errno on a range error but do not clear it on success, so a
        // leftover value would refuse a good number.
        errno = 0;
        bool ok;
        if (whole) {
          long long v = std::strtoll(value.c_str(), &end, 10);
          ok = v > 0;
        } else {
          double v = std::strtod(value.c_str(), &end);
          // NaN fails this comparison, so "nan" is refused like zero and negative numbers.
          ok = v > 0;
        }
        // Accepts only if something was converted, nothing follows it, it was in range and it is
        // above 0. With `whole`, "1.5" stops at the "." and is refused.
        if (end != value.c_str() && *end == '\0' && errno == 0 && ok) return {};
        return std::string("takes a ") + (whole ? "whole number" : "number") + " above 0, not " +
               Quoted(value);
      },
      "", whole ? "whole number above 0" : "number above 0");
}

CLI::Validator ZeroOrMore() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(value.c_str(), &end, 10);
        // strtoll gives 0 for text without digits, and 0 is allowed here, so it is the comparison
        // of `end` with the start that refuses "" and "abc".
        if (end != value.c_str() && *end == '\0' && errno == 0 && v >= 0) return {};
        return "takes a whole number of 0 or more, not " + Quoted(value);
      },
      "", "whole number of 0 or more");
}

CLI::Validator OneOf(std::vector<std::string> choices) {
  std::string listed;
  // Joins the choices as prose: a, b and c give "a, b or c", two give "a or b", and a single one
  // stands alone because i == 0 is tested first.
  for (std::size_t i = 0; i < choices.size(); ++i)
    listed += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
  return CLI::Validator(
      [choices, listed](std::string& value) -> std::string {
        // The match is exact, case included.
        for (const std::string& c : choices)
          if (value == c) return {};
        return "takes " + listed + ", not " + Quoted(value);
      },
      "", "one of");
}

CLI::Validator ByteSize(std::uint64_t minimum) {
  return CLI::Validator(
      [minimum](std::string& value) -> std::string {
        std::optional<std::uint64_t> bytes = ParseByteSize(value);
        if (!bytes) return "takes a size such as 512M or 2G, not " + Quoted(value);
        // The limit is told in units of 2^20 bytes, rounded down: kMinStoreSize, 1 << 20, reads as
        // "1M". A minimum that is not a multiple of that would be understated.
        if (*bytes < minimum)
          return "takes a size of at least " + std::to_string(minimum >> 20) + "M, not " +
                 Quoted(value);
        return {};
      },
      "", "size");
}

CLI::Validator Duration() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::optional<std::chrono::microseconds> d = ParseDuration(value);
        // Text that does not parse and a duration of zero or less get the same answer; `d` is read
        // only once it is known to hold a value.
        if (!d || d->count() <= 0)
          return "takes a duration such as 12h, 30d or 1w, not " + Quoted(value);
        return {};
      },
      "", "duration");
}

}  // namespace ravelin::tools
