// What every party of a channel, in this process and in every other, agrees
// on about the channel's named objects: their names, made of the channel's
// name and a suffix, and the lock of the region object that makes its
// holder the channel's one listener.
#ifndef RAVELIN_CHANNEL_CHANNEL_NAMES_H
#define RAVELIN_CHANNEL_CHANNEL_NAMES_H

namespace ravelin::channel {

// The names of a channel's mutex and events: the channel's name, the
// separator, a suffix.  The region bears the channel's name itself.
inline constexpr char kSiblingSeparator[] = "_";
inline constexpr char kMutexSuffix[] = "_SharedMutex";
inline constexpr char kLaunchSuffix[] = "_ThreadLaunchEvent";
inline constexpr char kTerminateSuffix[] = "_ThreadTerminationEvent";
inline constexpr char kReadSuffix[] = "_ReadActivationEvent";
inline constexpr char kFinishSuffix[] = "_FinishEvent";
inline constexpr char kWaitStateSuffix[] = "_WaitStateEvent";
// The family clean-up finds the siblings by the channel's name and the
// separator: every suffix begins with it.
static_assert(sizeof kSiblingSeparator == 2 && kMutexSuffix[0] == kSiblingSeparator[0] &&
              kLaunchSuffix[0] == kSiblingSeparator[0] &&
              kTerminateSuffix[0] == kSiblingSeparator[0] &&
              kReadSuffix[0] == kSiblingSeparator[0] && kFinishSuffix[0] == kSiblingSeparator[0] &&
              kWaitStateSuffix[0] == kSiblingSeparator[0]);

// The listener role: the lock of the region object that the one live
// listener of a channel holds (platform/object_lock.h).
inline constexpr unsigned kListenerLock = 0;

}  // namespace ravelin::channel

#endif
