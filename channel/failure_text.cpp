// ChannelFailureText: the sentence for a person on why the calling thread's
// last open of a channel, start of a listener or listing failed, made from
// the object store's last failure and what it noted about it
// (platform/failure.h): the folder or file refused and what stood there,
// the process that holds the listener role, the object whose holders are
// all taken.
#include <pwd.h>

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "channel/channel_names.h"
#include "platform/failure.h"
#include "platform/object_file.h"
#include "platform/object_store.h"
#include "platform/sys.h"
#include "ravelin/ravelin.h"

namespace ravelin {
namespace {

namespace pf = platform;
using pf::Error;
using pf::FailureDetail;
using pf::Found;

// Holds the formatted sentence for the calling thread. The next Say on the same thread overwrites
// it, so a caller that wants to keep a text must copy it.
thread_local char t_text[1024];

const char* Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into t_text and returns it. A sentence longer than 1023 bytes is cut, still with its
// terminating NUL. No argument may point into t_text itself, since vsnprintf would then read what
// it is writing.
const char* Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(t_text, sizeof t_text, format, args);
  va_end(args);
  return t_text;
}

// "user root (uid 0)", or "uid 1234" for a uid without a name.
void UserName(long uid, char* out, std::size_t size) {
  struct passwd pw, *found = nullptr;
  // The strings of pw, pw_name among them, lie in this buffer, so the name is formatted into the
  // caller's array before the function returns.
  char buf[1024];
  // An unknown uid gives result 0 with found left null, and an entry too large for buf gives an
  // error code. Both end in the bare number.
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    std::snprintf(out, size, "user %s (uid %ld)", found->pw_name, uid);
  else
    std::snprintf(out, size, "uid %ld", uid);
}

// The channel a named object belongs to, and what the object is to it.
struct Part {
  // A view into the name given to PartOf, valid only as long as that name. It may stop in the
  // middle of it, before a suffix, so it is printed with an explicit length.
  std::string_view channel;
  const char* what;
};

// Matches the kind together with the end of the name. An event named "demo" plus kReadSuffix gives
// channel "demo" and "read-activation event"; a region named the same way keeps its whole name as
// the channel.
Part PartOf(pf::Kind kind, std::string_view name) {
  struct Sibling {
    pf::Kind kind;
    std::string_view suffix;
    const char* what;
  };
  static constexpr Sibling kSiblings[] = {
      {pf::Kind::kMutex, channel::kMutexSuffix, "mutex"},
      {pf::Kind::kEvent, channel::kLaunchSuffix, "launch event"},
      {pf::Kind::kEvent, channel::kTerminateSuffix, "termination event"},
      {pf::Kind::kEvent, channel::kReadSuffix, "read-activation event"},
      {pf::Kind::kEvent, channel::kFinishSuffix, "finish event"},
      {pf::Kind::kEvent, channel::kWaitStateSuffix, "wait-state event"},
  };
  // The size must be strictly greater: a name that is nothing but a suffix would leave an empty
  // channel name, so it falls through to the whole-name results below.
  for (const Sibling& s : kSiblings)
    if (kind == s.kind && name.size() > s.suffix.size() &&
        name.substr(name.size() - s.suffix.size()) == s.suffix)
      return {name.substr(0, name.size() - s.suffix.size()), s.what};
  if (kind == pf::Kind::kMutex) return {name, "mutex"};
  if (kind == pf::Kind::kEvent) return {name, "event"};
  return {name, "region"};
}

// "is a symbolic link", "belongs to user root (uid 0), not to you", ...;
// null when the entry is not what was wrong.
const char* Finding(const FailureDetail& d, char* out, std::size_t size) {
  // Some results are literals and others are written to `out`, so callers must use the returned
  // pointer and not read `out` directly.
  switch (d.found) {
    case Found::kNothing: return nullptr;
    case Found::kSymlink: return "is a symbolic link";
    case Found::kFifo: return "is a FIFO";
    case Found::kSocket: return "is a socket";
    case Found::kDevice: return "is a device file";
    case Found::kDirectory: return "is a folder";
    case Found::kRegularFile: return "is a regular file";
    case Found::kForeignOwner: {
      char user[96];
      UserName(d.owner, user, sizeof user);
      std::snprintf(out, size, "belongs to %s, not to you", user);
      return out;
    }
    case Found::kOpenMode:
      std::snprintf(out, size, "grants group or other permissions (mode %04o)",
                    static_cast<unsigned>(d.mode));
      return out;
    case Found::kExtraLinks:
      std::snprintf(out, size, "has %u names (it is hard-linked elsewhere)",
                    static_cast<unsigned>(d.links));
      return out;
  }
  return nullptr;
}

// Null without a finding, which sends ChannelFailureText on to ErrorText. The local finding buffer
// may go out of scope afterwards because Say has copied it.
const char* FolderText(const FailureDetail& d) {
  char finding[160];
  const char* what = Finding(d, finding, sizeof finding);
  if (what == nullptr) return nullptr;
  // A wrong owner or mode says nothing against the entry being a folder, so the ending is left
  // off. A symbolic link reads "is a symbolic link, not a folder".
  const bool kind = d.found != Found::kForeignOwner && d.found != Found::kOpenMode;
  return Say("the channel folder %s %s%s; it must be removed before you can trace", d.path, what,
             kind ? ", not a folder" : "");
}

// What was found at the path takes precedence over the error code, as it names the concrete
// obstacle. The code decides only when Finding has nothing to say.
const char* ObjectText(Error e, const FailureDetail& d) {
  const Part part = PartOf(d.kind, d.name);
  // The precision of "%.*s" must be an int, hence the cast.
  const int n = static_cast<int>(part.channel.size());
  const char* ch = part.channel.data();
  char finding[160];
  if (const char* what = Finding(d, finding, sizeof finding))
    return Say(
        "%s, the %s of channel \"%.*s\", %s; it must be removed before the channel can be used",
        d.path, part.what, n, ch, what);
  switch (e) {
    case Error::kBusy:
      return Say("channel \"%.*s\" is held by %zu live processes, the most one channel can have", n,
                 ch, pf::kMaxHolders);
    case Error::kWrongKind:
      return Say(
          "%s, the %s of channel \"%.*s\", holds a named object of another kind: the name "
          "is taken by the mutex or an event of another channel",
          d.path, part.what, n, ch);
    case Error::kCorrupt:
      return Say("%s, the %s of channel \"%.*s\", is damaged or not of the size it should have",
                 d.path, part.what, n, ch);
    default: return nullptr;
  }
}

// Says as much about the holder as was noted: pid and command, the pid alone, or just that a live
// process has the role.
const char* RoleText(const FailureDetail& d) {
  const Part part = PartOf(d.kind, d.name);
  const int n = static_cast<int>(part.channel.size());
  const char* ch = part.channel.data();
  if (d.role != channel::kListenerLock)
    return Say("role %u of channel \"%.*s\" is held by a live process", d.role, n, ch);
  if (d.pid < 0) return Say("channel \"%.*s\" already has a listener in a live process", n, ch);
  if (d.command[0] == '\0')
    return Say("channel \"%.*s\" already has a listener: pid %ld", n, ch, d.pid);
  return Say("channel \"%.*s\" already has a listener: pid %ld (%s)", n, ch, d.pid, d.command);
}

// What the error says by itself.
const char* ErrorText(Error e, long owner) {
  // The path is made only for the two errors that print it. Making it can throw, which
  // ChannelFailureText catches.
  const std::string folder =
      e == Error::kAccess || e == Error::kTimedOut ? pf::NamespacePath() : "";
  switch (e) {
    case Error::kNoSpace: return "/dev/shm is full";
    case Error::kIncompatible: return "the channel belongs to an incompatible Ravelin version";
    case Error::kAccess: {
      // A negative owner means none was reported. With our own effective uid as owner, ownership
      // is not the obstacle, and the general sentence below is used.
      if (owner >= 0 && owner != static_cast<long>(pf::sys::Geteuid())) {
        char user[96];
        UserName(owner, user, sizeof user);
        return Say(
            "the channel folder %s belongs to %s, not to you; it must be removed before "
            "you can trace",
            folder.c_str(), user);
      }
      return Say(
          "a folder or file in %s was refused: each must be your own, without group or "
          "other permissions, and neither a link nor a special file",
          folder.c_str());
    }
    case Error::kTimedOut:
      return Say(
          "the channel folder %s is locked by another process of yours that does not let "
          "go of it (stopped, or held in a debugger)",
          folder.c_str());
    case Error::kTooManyFiles: return "the process has reached its limit of open files";
    case Error::kNoMemory: return "there is not enough memory to map the channel";
    case Error::kInvalidName:
      return Say(
          "the channel name is empty or too long (at most %ld bytes of letters, digits, "
          "'_', '-' and '.', where every other byte counts three)",
          RAVELIN_MAX_PLAIN_NAME);
    // Reached when the failure detail yielded no sentence, so this wording and the next name
    // neither path nor channel.
    case Error::kWrongKind:
      return "the name is taken by a named object of another kind: the mutex or an event of "
             "another channel";
    case Error::kCorrupt:
      return "a file of the channel is damaged or not of the size it should have";
    default: return nullptr;
  }
}

}  // namespace

// Null means no failure is recorded, but also that an error has no sentence or that building one
// threw. Otherwise the result is a literal or this thread's t_text, so it must not be freed.
const char* ChannelFailureText() {
  long owner = -1;
  // The owner starts at -1 so that it reads as unknown unless LastFailure stores one.
  const Error e = pf::LastFailure(&owner);
  if (e == Error::kNone) return nullptr;
  try {
    // Errors whose sentence needs nothing more come first: a full /dev/shm
    // is a full /dev/shm, whichever file found it.
    if (e == Error::kNoSpace || e == Error::kIncompatible || e == Error::kTimedOut ||
        e == Error::kTooManyFiles || e == Error::kNoMemory || e == Error::kInvalidName)
      return ErrorText(e, owner);
    const FailureDetail& d = pf::LastFailureDetail();
    const char* text = nullptr;
    // The subject selects which fields of the detail are read: the folder's path, the object's
    // kind and name, or the role's holder.
    switch (d.subject) {
      case pf::FailureSubject::kFolder: text = FolderText(d); break;
      case pf::FailureSubject::kObject: text = ObjectText(e, d); break;
      case pf::FailureSubject::kRole: text = RoleText(d); break;
      case pf::FailureSubject::kNone: break;
    }
    // A detail without a usable sentence falls back to the error's general one, as kAccess does
    // when nothing particular was found at the path.
    return text != nullptr ? text : ErrorText(e, owner);
  } catch (...) {
    return nullptr;  // the folder's path could not be made
  }
}

}  // namespace ravelin
