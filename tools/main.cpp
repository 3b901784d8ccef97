// The ravelin command: parses the command line and runs one subcommand.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ravelin/version.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/escape.h"
#include "tools/quantity.h"
#include "tools/ui/ui.h"
#include "tools/usage.h"

namespace {

using namespace ravelin::tools;

// Longer tags would leave a message little room in a record.
constexpr std::size_t kMaxTag = 1024;

// Must agree with the add_subcommand calls in main: the first argument is compared with this list
// before CLI11 parses anything, so a subcommand missing here is refused as unknown even if it is
// registered below.
const char* const kSubcommands[] = {"view",    "ui",   "send",  "run",
                                    "capture", "dump", "clear", "list"};

// The words of a choice on the command line and what each stands for,
// parsed once, here: the subcommands see only the enum.
template <typename Enum>
struct Choice {
  // The spelling as typed, compared byte for byte by ValueOf, so case matters there.
  const char* word;
  Enum value;
};

// Two words may share a value: "clock" is another spelling of "received". The first entry is also
// ValueOf's fallback, and here it is the option's default, "none".
constexpr Choice<TimeColumn> kTimeColumns[] = {
    {"none", TimeColumn::kNone},      {"received", TimeColumn::kReceived},
    {"clock", TimeColumn::kReceived}, {"elapsed", TimeColumn::kElapsed},
    {"delta", TimeColumn::kDelta},    {"writer", TimeColumn::kWriter},
};
constexpr Choice<ColorWhen> kColorWhens[] = {
    {"auto", ColorWhen::kAuto}, {"always", ColorWhen::kAlways}, {"never", ColorWhen::kNever}};
constexpr Choice<OutputFormat> kOutputFormats[] = {{"text", OutputFormat::kText},
                                                   {"json", OutputFormat::kJson}};

// The words, for the option's validator (OneOf) and its message.
template <typename Enum, std::size_t N>
std::vector<std::string> WordsOf(const Choice<Enum> (&choices)[N]) {
  // Keeps the order of the table. Validator and conversion both read the same table, so a word
  // added there is accepted and converted without a change here.
  std::vector<std::string> words;
  for (const Choice<Enum>& c : choices) words.emplace_back(c.word);
  return words;
}

// What `word` stands for; the validator lets no other word through.
template <typename Enum, std::size_t N>
Enum ValueOf(const Choice<Enum> (&choices)[N], const std::string& word) {
  // A linear search is enough for a handful of words; the first entry with the word wins.
  for (const Choice<Enum>& c : choices)
    if (word == c.word) return c.value;
  // Reached only if a word got past the validator; the return gives the function a value on every
  // path.
  return choices[0].value;
}

constexpr char kFooter[] =
    "Exit status: 0 success; 1 a channel operation failed; 64 usage error; 69 a channel cannot be\n"
    "opened (or the store is in use); 70 internal error; 73 the --output file or the store cannot "
    "be\n"
    "opened or written; 74 reading input or writing output failed.\n"
    "`run` exits with the command's status (126 it cannot be executed, 127 it is not found,\n"
    "128+N it was killed by signal N).\nSee ravelin(1).";

// The one channel of dump and clear, given as an argument or with -c.
bool SingleChannel(const CLI::App* cmd, const std::string& positional, const std::string& option,
                   std::string* out) {
  // Counts occurrences instead of testing for empty strings, so that a name given as "" is not
  // mistaken for one left out: it reaches CheckChannelName, which answers it with a hint of its
  // own. Without dashes, "channel" finds the positional argument; "--channel" finds the option.
  const bool has_positional = cmd->count("channel") > 0, has_option = cmd->count("--channel") > 0;
  if (has_positional && has_option) {
    const std::string sub = cmd->get_name();
    UsageError("the channel is given twice",
               "use either ravelin " + sub + " CHANNEL or ravelin " + sub + " -c CHANNEL");
    // The message is already out, so the caller only has to return kExitUsage. *out is left
    // untouched.
    return false;
  }
  *out = has_positional ? positional : has_option ? option : kDefaultChannel;
  return true;
}

// Reports a bad name itself and returns false, so that callers just return kExitUsage. NameProblem
// returns the complaint as text, and an empty text means the name can be used.
bool CheckChannelName(const std::string& channel) {
  std::string problem = NameProblem(channel);
  if (problem.empty()) return true;
  UsageError(problem, channel.empty() ? "name a channel, or leave the name out for DebugOutput"
                                      : "use a shorter name");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The first word names the subcommand: a word that names none gets a
  // message of its own, not CLI11's list of unexpected arguments.
  if (argc > 1 && argv[1][0] != '-') {
    // The whole word has to match, so "vie" does not stand for "view". Arguments that begin with
    // '-', such as --help, skip this block and go to CLI11.
    bool known = false;
    for (const char* name : kSubcommands) known = known || std::strcmp(argv[1], name) == 0;
    if (!known)
      return UsageError(
          "unknown subcommand '" + EscapeText(argv[1]) + "'",
          "use one of view, ui, send, run, capture, dump, clear or list, as in 'ravelin "
          "view CHANNEL' or 'ravelin send TEXT'");
  }

  // "--syslog" alone means the facility user; a value is given with '=',
  // so that the word after it stays a channel.  Arguments after "--" are a
  // command's own.
  std::vector<std::string> args(argv, argv + argc);
  // Starts at 1 to pass over the program name and stops at "--", so that 'run -- cmd --syslog'
  // hands the command its own argument unchanged. 'view --syslog app' becomes 'view --syslog=user
  // app', and app is still read as a channel.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i)
    if (args[i] == "--syslog") args[i] = "--syslog=user";
  // These pointers lead into the strings of args, which therefore must neither change nor move
  // until parse has returned.
  std::vector<char*> arg_pointers;
  for (std::string& a : args) arg_pointers.push_back(a.data());

  // From here to parse, code only describes the command line. CLI11 keeps references to the
  // variables bound below and writes to them during parse, so they are declared in main's own
  // scope, and whatever depends on several options together is settled after parse.
  CLI::App app{"View, send, capture, dump, clear and list Ravelin trace channels.", "ravelin"};
  app.set_version_flag("--version",
                       std::string("ravelin ") + RAVELIN_VERSION_STRING + " (layout " +
                           std::to_string(RAVELIN_OBJECT_LAYOUT) + ")",
                       "Print the version and the layout of the channels' objects, and exit");
  // Exactly one subcommand: none or two is a parse error, which is why the dispatch at the end can
  // test them one after another.
  app.require_subcommand(1, 1);
  app.footer(kFooter);
  app.failure_message(&FailureMessage);

  ViewOptions view;
  std::vector<std::string> view_positional;
  CLI::App* view_cmd = app.add_subcommand(
      "view", "Print what arrives on one or more channels, one line per message, until stopped");
  // Positional names go to a vector of their own, because -c fills view.channels; the two are
  // joined after parse.
  view_cmd->add_option("channel", view_positional,
                       "Channels to listen on (default DebugOutput); several give one merged "
                       "stream with a channel column");
  // An option bound to a vector would otherwise take all the plain words after it. With one value
  // for each -c, 'view -c A B' leaves B to the positional channels.
  view_cmd->add_option("-c,--channel", view.channels, "Channel to listen on (repeatable)")
      ->type_name("NAME")
      ->allow_extra_args(false);
  // The pointer is kept because the options --raw cannot be combined with are declared further
  // down.
  CLI::Option* raw =
      view_cmd->add_flag("--raw", view.raw, "Show whole drained blocks as hex and text");
  // Kept apart from the --format word so that the two can exclude each other; view.format is
  // worked out from both after parse.
  bool json_flag = false;
  CLI::Option* json =
      view_cmd->add_flag("--json", json_flag, "One JSON object per message (NDJSON)");
  std::string format = "text";
  CLI::Option* format_opt =
      view_cmd->add_option("-o,--format", format, "Output format: text or json")
          ->type_name("FORMAT")
          ->check(OneOf(WordsOf(kOutputFormats)))
          ->capture_default_str();
  json->excludes(format_opt);
  // Holds the word, not the enum. The initial value has to be one of the table's words, since it
  // goes through ValueOf when the option is not given, and capture_default_str copies it into the
  // help text at this point.
  std::string time = "none";
  view_cmd
      ->add_option("--time", time,
                   "Timestamp column: received (the wall clock when the viewer received the "
                   "message; also 'clock'), elapsed or delta (seconds from the viewer's start "
                   "or the previous message to its receipt), writer (the Time of the message's "
                   "debug prefix, in seconds since the writer's first debug message)")
      ->type_name("MODE")
      ->check(OneOf(WordsOf(kTimeColumns)))
      ->capture_default_str();
  // One REGEX for each occurrence, as with -c, so that a channel name after the expression is not
  // taken for a second one.
  CLI::Option* grep = view_cmd
                          ->add_option("-g,--grep", view.grep,
                                       "Show only messages matching REGEX (PCRE2; repeatable)")
                          ->type_name("REGEX")
                          ->allow_extra_args(false);
  CLI::Option* exclude =
      view_cmd->add_option("--exclude", view.exclude, "Hide messages matching REGEX (repeatable)")
          ->type_name("REGEX")
          ->allow_extra_args(false);
  CLI::Option* highlight =
      view_cmd
          ->add_option("--highlight", view.highlight, "Colour the matches of REGEX (repeatable)")
          ->type_name("REGEX")
          ->allow_extra_args(false);
  view_cmd->add_flag("-i,--ignore-case", view.ignore_case,
                     "Match --grep, --exclude and --highlight without regard to case");
  // excludes returns the option it is called on, so each link of the chain adds one more exclusion
  // to --raw. The three filters can still be combined with one another.
  raw->excludes(grep)->excludes(exclude)->excludes(highlight);
  std::string color = "auto";
  view_cmd
      ->add_option("--color", color, "Colour output: auto (on a terminal only), always or never")
      ->type_name("WHEN")
      ->check(OneOf(WordsOf(kColorWhens)))
      ->capture_default_str();
  view_cmd->add_option("--output", view.output, "Also append every shown line to FILE")
      ->type_name("FILE");
  view_cmd->add_option("--count", view.count, "Stop after N messages")
      ->type_name("N")
      ->check(AboveZero(true));
  view_cmd
      ->add_option("-n,--lines", view.last,
                   "First show only the last N records of the history: those the collector "
                   "stored, or those a channel listened to here holds (0: none)")
      ->type_name("N")
      ->check(ZeroOrMore());
  // Phrased as a negative for the command line and turned into view.follow after parse. Only this
  // flag is considered there; --until travels on to RunView as an option of its own.
  bool no_follow = false;
  view_cmd->add_flag("--no-follow", no_follow,
                     "Show the history (stored records, or what a channel holds) and end, without "
                     "waiting for new ones");
  // Carries no check, unlike --count or --duration, so parsing the command line does not reject a
  // TIME for its form.
  view_cmd
      ->add_option("--since", view.since,
                   "Stored records received at TIME or later: '2026-12-25 18:00', '18:00', "
                   "'today', 'yesterday', '-10min', '1h ago'")
      ->type_name("TIME");
  view_cmd
      ->add_option("--until", view.until,
                   "Stored records received before TIME (as for --since); implies --no-follow")
      ->type_name("TIME");
  view_cmd
      ->add_option("-p,--priority", view.priority,
                   "Messages of LEVEL and more urgent: emerg, alert, crit, err, warning, "
                   "notice, info, debug or 0 to 7")
      ->type_name("LEVEL");
  view_cmd
      ->add_option("--pid", view.pids,
                   "Messages written by process PID, from the debug prefix (repeatable)")
      ->type_name("PID")
      ->check(AboveZero(true));
  view_cmd
      ->add_option("--comm", view.comms,
                   "Messages of a writer of command name NAME: the name the collector "
                   "stored, or on a channel listened to here the name the writer's pid has "
                   "now (a message without a pid, or whose writer has ended, has none; "
                   "repeatable)")
      ->type_name("NAME");
  view_cmd
      ->add_option("--store", view.store,
                   "The collector's store to read (default: the user's, as ravelin capture "
                   "keeps it)")
      ->type_name("PATH");
  view_cmd->add_option("--duration", view.duration, "Stop after SECONDS")
      ->type_name("SECONDS")
      ->check(AboveZero(false));
  // By the time CLI11 sees this option, a bare --syslog has been rewritten to --syslog=user, so it
  // can be declared as an ordinary option with a value and does not swallow the channel after it.
  view_cmd
      ->add_option("--syslog", view.syslog_facility,
                   "Send each message to the system log instead of standard output, as "
                   "ravelin/CHANNEL, with FACILITY (default user)")
      ->type_name("[=FACILITY]");
  view_cmd->add_option("--syslog-socket", view.syslog_socket, "The syslog socket to send to")
      ->type_name("PATH")
      ->capture_default_str();
  view_cmd
      ->add_option("--syslog-max-priority", view.syslog_max_priority,
                   "The most urgent level a message may claim for the system log (emerg, "
                   "alert, crit, err, warning, notice, info, debug or 0 to 7)")
      ->type_name("LEVEL")
      ->capture_default_str();
  view_cmd->add_flag("--journal", view.journal,
                     "Send each message to the systemd journal instead of standard output, with "
                     "the fields RAVELIN_CHANNEL, RAVELIN_PID, CODE_FILE, ...");
  // Accepted by the parser even without --journal; the combination is checked after parse, where
  // count tells a given level from the default.
  view_cmd
      ->add_option("--journal-max-priority", view.journal_max_priority,
                   "The most urgent level a message may claim for the journal (as "
                   "--syslog-max-priority)")
      ->type_name("LEVEL")
      ->capture_default_str();

  UiOptions ui;
  // Both ways of naming a channel get a vector here, and ui.channels is put together from them
  // after parse.
  std::vector<std::string> ui_positional, ui_option;
  CLI::App* ui_cmd = app.add_subcommand(
      "ui",
      "Show what arrives on one or more channels in an interactive list in the terminal: "
      "follow and pause, scroll back, search, filter, highlight, save");
  ui_cmd->add_option("channel", ui_positional, "Channels to listen on (default DebugOutput)");
  ui_cmd->add_option("-c,--channel", ui_option, "Channel to listen on (repeatable)")
      ->type_name("NAME")
      ->allow_extra_args(false);
  ui_cmd->add_option("--scrollback", ui.scrollback, "Records held in memory at most")
      ->type_name("N")
      ->check(AboveZero(true))
      ->capture_default_str();

  SendOptions send;
  CLI::App* send_cmd = app.add_subcommand(
      "send",
      "Write TEXT, its words joined by single spaces, as one message; without TEXT, each "
      "line of standard input");
  // The default is not set here but after parse, in the block that send and run share.
  send_cmd->add_option("-c,--channel", send.channel, "Channel to write to (default DebugOutput)")
      ->type_name("NAME");
  CLI::Option* text_opt =
      send_cmd->add_option("text", send.texts, "The message (several words are joined by spaces)");
  // Raw input has no message boundaries at lines, so it goes neither with TEXT nor, below, with a
  // tag that is put in front of each message.
  CLI::Option* send_raw =
      send_cmd
          ->add_flag("--raw", send.raw, "Send standard input as bytes, without splitting at lines")
          ->excludes(text_opt);
  send_cmd
      ->add_option("-t,--tag", send.tag,
                   "Put \"TAG[PID]: \" in front of each message (PID: send's)")
      ->type_name("TAG")
      ->excludes(send_raw);

  RunOptions run;
  CLI::App* run_cmd = app.add_subcommand(
      "run", "Run a command with its output and error lines captured into a channel");
  run_cmd->add_option("-c,--channel", run.channel, "Channel to write to (default DebugOutput)")
      ->type_name("NAME");
  run_cmd
      ->add_option("-t,--tag", run.tag,
                   "Put \"TAG[PID]: \" in front of each message (PID: the command's)")
      ->type_name("TAG");
  run_cmd->add_flag("-q,--quiet", run.quiet, "Do not show the command's output as well");
  // Takes the command's name and all its arguments as one list; being required, 'ravelin run'
  // alone is a usage error.
  run_cmd->add_option("command", run.command, "The command and its arguments, after --")
      ->required();
  // Once the first positional word is reached, the rest belongs to the command even if it begins
  // with a dash: in 'run -q ls -l', -q is run's and -l is ls's. The options of run therefore have
  // to come before the command.
  run_cmd->positionals_at_end();

  CaptureOptions capture;
  std::vector<std::string> capture_positional;
  // Kept as text so that an empty string can mean "not given", which leaves the defaults in
  // CaptureOptions alone.
  std::string capture_size, capture_age;
  CLI::App* capture_cmd = app.add_subcommand(
      "capture",
      "Hold channels as their listener and keep what they carry in the capture store, until "
      "stopped");
  capture_cmd->add_option("channel", capture_positional, "Channels to hold (default DebugOutput)");
  capture_cmd->add_option("-c,--channel", capture.channels, "Channel to hold (repeatable)")
      ->type_name("NAME")
      ->allow_extra_args(false);
  capture_cmd->add_flag(
      "--all", capture.all,
      "Also hold every channel of the user as it appears, except those that have a "
      "listener");
  capture_cmd
      ->add_option("--store", capture.store,
                   "The store (default $XDG_STATE_HOME/ravelin/capture.sqlite, or "
                   "~/.local/state/ravelin/capture.sqlite)")
      ->type_name("PATH");
  // The check turns a bad SIZE into an ordinary usage error during parse; the conversion to bytes
  // is done again afterwards, when the value is stored.
  capture_cmd
      ->add_option("--max-size", capture_size,
                   "Remove the oldest records so that the store stays within SIZE (such as 512M "
                   "or 2G; default 256M)")
      ->type_name("SIZE")
      ->check(ByteSize(kMinStoreSize));
  capture_cmd
      ->add_option("--max-age", capture_age,
                   "Remove records older than AGE (such as 12h, 30d or 1w; default: no limit)")
      ->type_name("AGE")
      ->check(Duration());
  capture_cmd->add_flag("--journal", capture.journal,
                        "Also send each record to the systemd journal, as view --journal does");
  capture_cmd
      ->add_option("--journal-max-priority", capture.journal_max_priority,
                   "The most urgent level a record may claim for the journal (emerg, alert, "
                   "crit, err, warning, notice, info, debug or 0 to 7)")
      ->type_name("LEVEL")
      ->capture_default_str();

  // Two strings, not one, so that SingleChannel can tell when the channel was given both ways.
  std::string dump_positional, dump_option;
  CLI::App* dump_cmd = app.add_subcommand("dump", "Write a channel's state and held bytes as text");
  dump_cmd->add_option("channel", dump_positional, "Channel to dump (default DebugOutput)");
  dump_cmd->add_option("-c,--channel", dump_option, "Channel to dump")->type_name("NAME");

  std::string clear_positional, clear_option;
  bool clear_stale = false;
  CLI::App* clear_cmd = app.add_subcommand(
      "clear", "Discard what a channel holds, or remove the stale leftovers of crashed processes");
  CLI::Option* clear_pos =
      clear_cmd->add_option("channel", clear_positional, "Channel to clear (default DebugOutput)");
  CLI::Option* clear_opt =
      clear_cmd->add_option("-c,--channel", clear_option, "Channel to clear")->type_name("NAME");
  // Stale removal concerns channels nobody named, so naming one along with it is refused in either
  // form.
  clear_cmd->add_flag("--stale", clear_stale, "Remove every channel that no live process holds")
      ->excludes(clear_pos)
      ->excludes(clear_opt);

  bool list_json = false, list_stale = false;
  std::vector<std::string> list_only;
  CLI::App* list_cmd = app.add_subcommand("list", "Show the channels that exist now");
  list_cmd->add_flag("--json", list_json, "One JSON object per channel (NDJSON)");
  list_cmd->add_flag("--stale", list_stale, "Only the leftovers that no live process holds");
  list_cmd->add_option("-c,--channel", list_only, "Only this channel (repeatable)")
      ->type_name("NAME")
      ->allow_extra_args(false);

  // The order of the handlers matters: CLI::Success derives from CLI::ParseError, so if the second
  // came first, --help and --version would end as usage errors.
  try {
    app.parse(static_cast<int>(arg_pointers.size()), arg_pointers.data());
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The status that exit returns is CLI11's own number for the kind of error; it is dropped so
    // that every parse failure ends with kExitUsage.
    app.exit(e);  // the message and a hint at --help, on standard error
    return kExitUsage;
  }

  // A subcommand converts to true when it was on the command line. Each block below completes its
  // options, checks what the parser could not, and returns the status of its Run function.
  if (*view_cmd) {
    // Positional names go in front of the -c ones whatever the typed order: 'view -c B A' listens
    // to A, then B. The default may be added only after this, or it would join channels that were
    // named.
    view.channels.insert(view.channels.begin(), view_positional.begin(), view_positional.end());
    if (view.channels.empty()) view.channels.push_back(kDefaultChannel);
    for (const std::string& c : view.channels)
      if (!CheckChannelName(c)) return kExitUsage;
    // --json and --format exclude each other, so at most one was given; without either, format
    // still holds "text".
    view.format = json_flag ? OutputFormat::kJson : ValueOf(kOutputFormats, format);
    view.time = ValueOf(kTimeColumns, time);
    view.color = ValueOf(kColorWhens, color);
    // A bare --syslog has become "user" by now, so an empty facility here is one that was given as
    // empty.
    if (view_cmd->count("--syslog") > 0 && view.syslog_facility.empty())
      return UsageError("--syslog= needs a FACILITY",
                        "use --syslog=local0 and the like, or --syslog "
                        "alone for user");
    // Tests count and not the value, because the level has a default and would look set even when
    // the user did not give it.
    if (view_cmd->count("--syslog-max-priority") > 0 && view_cmd->count("--syslog") == 0)
      return UsageError("--syslog-max-priority applies to the system log only",
                        "add --syslog[=FACILITY]");
    if (view_cmd->count("--journal-max-priority") > 0 && !view.journal)
      return UsageError("--journal-max-priority applies to the journal only", "add --journal");
    view.follow = !no_follow;
    return RunView(view);
  }
  if (*ui_cmd) {
    ui.channels = ui_positional;
    ui.channels.insert(ui.channels.end(), ui_option.begin(), ui_option.end());
    if (ui.channels.empty()) ui.channels.push_back(kDefaultChannel);
    for (const std::string& c : ui.channels)
      if (!CheckChannelName(c)) return kExitUsage;
    return RunUi(ui);
  }
  // send and run differ in little before they start, so the same checks serve both. channel refers
  // into the chosen options struct, so the default assigned through it is what RunSend or
  // RunCommand sees.
  if (*send_cmd || *run_cmd) {
    CLI::App* cmd = *send_cmd ? send_cmd : run_cmd;
    std::string& channel = *send_cmd ? send.channel : run.channel;
    // Depends on whether -c was given, not on an empty name: an explicit empty channel is left as
    // it is, for CheckChannelName to judge.
    if (cmd->count("--channel") == 0) channel = kDefaultChannel;
    if (!CheckChannelName(channel)) return kExitUsage;
    const std::string& tag = *send_cmd ? send.tag : run.tag;
    // Measured in bytes, not characters: 1024 bytes pass, 1025 are refused.
    if (tag.size() > kMaxTag)
      return UsageError("the tag is too long (" + std::to_string(tag.size()) + " bytes, at most " +
                            std::to_string(kMaxTag) + ")",
                        "use a shorter --tag");
    return *send_cmd ? RunSend(send) : RunCommand(run);
  }
  if (*capture_cmd) {
    capture.channels.insert(capture.channels.begin(), capture_positional.begin(),
                            capture_positional.end());
    // With --all and no names the list stays empty on purpose; adding DebugOutput would hold a
    // channel the user did not name.
    if (capture.channels.empty() && !capture.all) capture.channels.push_back(kDefaultChannel);
    for (const std::string& c : capture.channels)
      if (!CheckChannelName(c)) return kExitUsage;
    // std::unique removes only neighbours that are equal, so the sort has to come first. 'capture
    // b a -c b' ends up as a, b: each channel is held once, and the typed order is lost.
    std::sort(capture.channels.begin(), capture.channels.end());
    capture.channels.erase(std::unique(capture.channels.begin(), capture.channels.end()),
                           capture.channels.end());
    // Dereferenced without a test, relying on the option's check to have refused whatever
    // ParseByteSize cannot read. The two must keep accepting the same texts; "512M" gives
    // 536870912 here.
    if (!capture_size.empty()) capture.max_size = *ParseByteSize(capture_size);
    if (!capture_age.empty()) capture.max_age = *ParseDuration(capture_age);
    // An empty path is refused instead of being taken for the default store, which is chosen by
    // leaving the option out.
    if (capture_cmd->count("--store") > 0 && capture.store.empty())
      return UsageError("--store needs a PATH", "leave --store out for the default store");
    if (capture_cmd->count("--journal-max-priority") > 0 && !capture.journal)
      return UsageError("--journal-max-priority applies to the journal only", "add --journal");
    return RunCapture(capture);
  }
  if (*dump_cmd) {
    std::string channel;
    // The || stops at the first failure, so the user gets one message, and CheckChannelName never
    // sees a channel that was not settled.
    if (!SingleChannel(dump_cmd, dump_positional, dump_option, &channel) ||
        !CheckChannelName(channel))
      return kExitUsage;
    return RunDump(channel);
  }
  if (*clear_cmd) {
    // Has to come before SingleChannel, which would otherwise fill in the default channel and
    // clear that.
    if (clear_stale) return RunClearStale();
    std::string channel;
    if (!SingleChannel(clear_cmd, clear_positional, clear_option, &channel) ||
        !CheckChannelName(channel))
      return kExitUsage;
    return RunClear(channel);
  }
  if (*list_cmd) return RunList(list_json, list_stale, list_only);
  // Not reached while require_subcommand(1, 1) holds and each subcommand has a block above; a new
  // one without a block would end here.
  return kExitUsage;
}
