// Construction, copying, Destroy, Size and Dump of a trace object.
#include <new>

#include "channel/channel_names.h"
#include "channel/channel_region.h"
#include "channel/listener.h"
#include "platform/failure.h"
#include "platform/object_store.h"
#include "ravelin/ravelin.h"

using namespace ravelin::channel;

namespace {

// A name must be representable with its longest suffix: the channel is of
// no use when one of its objects cannot exist.
bool Representable(const char* name) {
  std::string longest;
  try {
    longest = std::string(name) + kTerminateSuffix;
  } catch (...) {
    return false;
  }
  std::string encoded;
  return ravelin::platform::EncodeName(longest, &encoded);
}

// A name refused before any object is opened: ChannelFailureText says so,
// not what an earlier open of the thread met.
void NoteInvalidName() {
  ravelin::platform::internal::ClearFailureDetail();
  (void)ravelin::platform::internal::NoteFailure(ravelin::platform::Error::kInvalidName);
}

}  // namespace

CTraceObject::CTraceObject(const char* name, int listener, unsigned int raw,
                           long (*callback)(char*, long))
    : m_bRawNotify(raw),
      m_bNotify(static_cast<std::uint8_t>(listener & 0xFF)),
      m_pSharedMemory(nullptr),
      m_lBufferSize(0),
      // A listener keeps its callback whatever becomes of its set-up, so
      // that Notify on it works; a writer ignores it.
      m_pfnNotify(m_bNotify != 0 ? callback : nullptr) {
  if (name == nullptr || name[0] == '\0') {
    NoteInvalidName();
    return;
  }
  try {
    m_strName = name;
  } catch (...) {
    return;
  }
  if (!Representable(name)) {
    NoteInvalidName();
    return;
  }
  m_pSharedMemory = ChannelRegion::New();
  if (m_pSharedMemory == nullptr) return;
  if (m_pSharedMemory->Create(name, RAVELIN_CHANNEL_CAPACITY) != 0) {
    Destroy();
    return;
  }
  // The mutex and events go with the region: leftovers of them (of a
  // listener that crashed, say) go when this process lets go of it.
  try {
    ravelin::platform::SetObjectFamily(m_pSharedMemory->m_aHandle, m_strName + kSiblingSeparator);
  } catch (...) {
  }
  try {
    m_strMutexName = m_strName + kMutexSuffix;
    m_strLaunchEventName = m_strName + kLaunchSuffix;
    m_strTerminateEventName = m_strName + kTerminateSuffix;
    m_strReadEventName = m_strName + kReadSuffix;
    m_strFinishEventName = m_strName + kFinishSuffix;
    m_strWaitStateEventName = m_strName + kWaitStateSuffix;
  } catch (...) {
    Destroy();
    return;
  }
  m_lBufferSize = RAVELIN_CHANNEL_CAPACITY;
  // The mutex and the events that every writer uses are opened now rather
  // than at the first Write: one that cannot be (a link or a FIFO planted at
  // its name, a full /dev/shm) leaves the object without region, with the
  // reason in ChannelFailureText, instead of an object whose every Write
  // fails.
  ChannelSync* sync = SyncOf(*this);
  if (sync == nullptr || WaitStateEvent(sync) == nullptr) {
    Destroy();
    return;
  }
  if (m_bNotify == 0) return;
  if (!StartListener(this, callback)) Destroy();
}

CTraceObject::CTraceObject(const CTraceObject& other)
    : m_strName(other.m_strName),
      m_strMutexName(other.m_strMutexName),
      m_strLaunchEventName(other.m_strLaunchEventName),
      m_strTerminateEventName(other.m_strTerminateEventName),
      m_strReadEventName(other.m_strReadEventName),
      m_strFinishEventName(other.m_strFinishEventName),
      m_strWaitStateEventName(other.m_strWaitStateEventName),
      m_bRawNotify(other.m_bRawNotify),
      m_bNotify(other.m_bNotify),
      m_pSharedMemory(other.m_pSharedMemory),
      m_lBufferSize(other.m_lBufferSize),
      m_pfnNotify(other.m_pfnNotify) {
  if (ChannelRegion* region = RegionOf(*this)) region->AddRef();
  if (m_bNotify != 0) NoteListenerCopy(this);
}

CTraceObject& CTraceObject::operator=(const CTraceObject& other) {
  if (this == &other) return *this;
  if (ChannelRegion* region = RegionOf(other)) region->AddRef();
  ChannelRegion* old = RegionOf(*this);
  // The target becomes what the source is: a thread of its own is stopped
  // first, and a target that becomes a listener by assignment is a copy,
  // without thread.
  if (m_bNotify != 0) DropListenerRole(this);
  m_strName = other.m_strName;
  m_strMutexName = other.m_strMutexName;
  m_strLaunchEventName = other.m_strLaunchEventName;
  m_strTerminateEventName = other.m_strTerminateEventName;
  m_strReadEventName = other.m_strReadEventName;
  m_strFinishEventName = other.m_strFinishEventName;
  m_strWaitStateEventName = other.m_strWaitStateEventName;
  m_bRawNotify = other.m_bRawNotify;
  m_bNotify = other.m_bNotify;
  m_pSharedMemory = other.m_pSharedMemory;
  m_lBufferSize = other.m_lBufferSize;
  m_pfnNotify = other.m_pfnNotify;
  ChannelRegion::Release(old);
  if (m_bNotify != 0) NoteListenerCopy(this);
  return *this;
}

CTraceObject::~CTraceObject() {
  if (m_bNotify != 0) StopListener(this);
  Destroy();
}

void CTraceObject::Destroy() {
  if (m_pSharedMemory == nullptr) return;
  if (m_bNotify != 0) DetachListener(this);
  ChannelRegion::Release(RegionOf(*this));
  m_pSharedMemory = nullptr;
}

long CTraceObject::Size(long* size) {
  if (m_pSharedMemory == nullptr) {
    *size = 0;
    return E_FAIL;
  }
  *size = RAVELIN_CHANNEL_CAPACITY;
  return 0;
}

void CTraceObject::Dump(FILE* stream, const char* title) {
  if (m_pSharedMemory != nullptr) m_pSharedMemory->Dump(stream, title);
}
