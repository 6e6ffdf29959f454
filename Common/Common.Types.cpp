/*
 * Provides shared building blocks: owned file descriptors, events, worker threads, GUIDs,
 * depth-limited JSON parsing and text helpers. An event is an eventfd counter held by a TUniqueFd
 * and waited for with poll. A worker is started explicitly once it is constructed; Terminate sets
 * a flag and then its shutdown event, and StopAndWait also joins the thread, which has to happen
 * before the derived part is destroyed. Failures of eventfd, poll and getrandom are thrown as
 * std::system_error.
 */
#include "Common.Types.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cxxabi.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <system_error>
#include <typeinfo>
#include <unistd.h>

#ifndef VTR_VERSION_MAJOR
// All three defaults hang on the major number, so a build that defines it must define the minor
// and patch numbers too.
#define VTR_VERSION_MAJOR 0
#define VTR_VERSION_MINOR 0
#define VTR_VERSION_PATCH 0
#endif
#ifndef VTR_BUILD_NUMBER
#define VTR_BUILD_NUMBER 0
#endif

TUniqueFd::~TUniqueFd() {
  Reset();
}

TUniqueFd &TUniqueFd::operator=(TUniqueFd &&Other) noexcept {
  // Other gives up its descriptor before this object closes its old one, so the descriptor has a
  // single owner throughout.
  if (this != &Other)
    Reset(Other.Release());
  return *this;
}

// The caller takes over the descriptor and must close it.
int TUniqueFd::Release() {
  int Fd = FFd;
  FFd = -1;
  return Fd;
}

// A negative Fd leaves the object empty. Fd must not be the descriptor already held, which would
// be closed and then kept.
void TUniqueFd::Reset(int Fd) {
  if (FFd >= 0)
    ::close(FFd);
  FFd = Fd;
}

TEvent::TEvent(bool ManualReset, bool InitialState)
    : FFd(::eventfd(InitialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)), FManualReset(ManualReset) {
  // A counter above zero means set. The descriptor is nonblocking so that TryConsume returns at
  // once when the event is not set.
  if (!FFd.Valid())
    throw std::system_error(errno, std::generic_category(), "eventfd");
}

void TEvent::SetEvent() {
  uint64_t One = 1;
  // The counter only saturates after 2^64-2 writes; a failed write means it is set anyway.
  [[maybe_unused]] auto Written = ::write(FFd.Get(), &One, sizeof One);
}

void TEvent::ResetEvent() {
  TryConsume();
}

bool TEvent::TryConsume() {
  uint64_t Value;
  // One read takes the whole counter back to zero, so three SetEvent calls before it count as one.
  // When several threads try, only one gets the signal; for the others the read fails.
  return ::read(FFd.Get(), &Value, sizeof Value) == sizeof Value;
}

bool TEvent::IsSet() const {
  pollfd Poll{FFd.Get(), POLLIN, 0};
  // Only looks, with a zero timeout, and leaves an auto-reset event set.
  return ::poll(&Poll, 1, 0) == 1;
}

TWaitResult TEvent::WaitFor(std::chrono::milliseconds Timeout) {
  return WaitForAny({this}, Timeout) == 0 ? TWaitResult::wrSignaled : TWaitResult::wrTimeout;
}

// Returns the position of the first set event in list order, or -1 on timeout; a negative Timeout
// waits without end. Only the returned event is consumed, and only if it is auto-reset, so others
// set at the same time stay set for the next call.
int WaitForAny(std::initializer_list<TEvent *> Events, std::chrono::milliseconds Timeout) {
  using Clock = std::chrono::steady_clock;
  const bool Infinite = Timeout.count() < 0;
  const auto Deadline = Clock::now() + (Infinite ? Clock::duration::zero() : Timeout);
  std::vector<pollfd> Polls;
  for (TEvent *Event : Events)
    Polls.push_back({Event->Handle(), POLLIN, 0});

  for (;;) {
    int Wait = -1;
    if (!Infinite) {
      // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the
      // deadline. The lower bound of 0 matters because poll takes a negative timeout as endless.
      auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now());
      Wait = static_cast<int>(std::max<int64_t>(0, Left.count()));
    }
    int Ready = ::poll(Polls.data(), Polls.size(), Wait);
    // An interrupted poll is no error: the loop goes round again with the time that is left.
    if (Ready < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "poll");
    if (Ready > 0) {
      int Index = 0;
      for (TEvent *Event : Events) {
        if (Polls[Index].revents & POLLIN) {
          // Another waiter may have consumed an auto-reset event first: keep waiting then.
          if (Event->ManualReset() || Event->TryConsume())
            return Index;
        }
        ++Index;
      }
    }
    // Tested after polling, so a zero timeout still checks the events once.
    if (!Infinite && Clock::now() >= Deadline)
      return -1;
  }
}

TCommonWaitableThread::TCommonWaitableThread(bool CreateSuspended) {
  // The body must not run before the derived constructor has finished, so a
  // worker created running still starts from the end of its own constructor.
  (void)CreateSuspended;
}

TCommonWaitableThread::~TCommonWaitableThread() {
  // The body runs through virtual functions of the derived class, which is already gone here. The
  // thread must therefore have finished, leaving only the join to do.
  assert((!FThread.joinable() || FFinished.load()) &&
         "Common.Types: a worker's destructor must call StopAndWait first");
  StopAndWait();
}

void TCommonWaitableThread::Start() {
  assert(!FThread.joinable() && "Common.Types: worker started twice");
  FThread = std::thread([this] { Execute(); });
}

void TCommonWaitableThread::Terminate() {
  // The flag is set before the event, so a thread woken by the event already sees it.
  FTerminated.store(true);
  TerminatedSet();
}

void TCommonWaitableThread::StopAndWait() {
  // A worker that was never started or is already joined needs nothing, so repeated calls are
  // fine.
  if (!FThread.joinable())
    return;
  assert(FThread.get_id() != std::this_thread::get_id() &&
         "Common.Types: a worker cannot be stopped from its own thread");
  Terminate();
  FThread.join();
}

void TCommonWaitableThread::TerminatedSet() {
  FShutdown.SetEvent();
}

std::string TCommonWaitableThread::ClassName() const {
  const char *Mangled = typeid(*this).name();
  int Status = 0;
  // The demangled name is allocated with malloc and must be released with free. If demangling
  // fails, the raw name is returned.
  std::unique_ptr<char, decltype(&std::free)> Demangled(
      abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status), &std::free);
  return Status == 0 && Demangled ? Demangled.get() : Mangled;
}

void TCommonWaitableThread::Execute() {
  // An exception leaving the thread function would end the whole process, so everything thrown by
  // the body is caught: standard exceptions go to HandleError, others are kept in FFatalException.
  try {
    ProtectedExecute();
  } catch (const std::exception &E) {
    HandleError(E);
  } catch (...) {
    FFatalException = std::current_exception();
  }
  FFinished.store(true);
}

void TLockCounter::Lock() {
  FCriticalSection.lock();
  ++FLockCount;
}

void TLockCounter::Unlock() {
  assert(FLockCount > 0 && "Common.Types: unbalanced Unlock");
  // Lowered while the lock is still held, because the count is guarded by that same lock.
  --FLockCount;
  FCriticalSection.unlock();
}

TGuid TGuid::NewGuid() {
  TGuid Result;
  size_t Filled = 0;
  while (Filled < Result.Bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all are filled.
    ssize_t Got = ::getrandom(Result.Bytes.data() + Filled, Result.Bytes.size() - Filled, 0);
    if (Got < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    Filled += static_cast<size_t>(Got);
  }
  // RFC 4122 version 4, variant 1.
  Result.Bytes[6] = (Result.Bytes[6] & 0x0F) | 0x40;
  // Keeps the low six bits and sets the top two to 10: 0xFF becomes 0xBF. The fourth group of the
  // text therefore starts with 8, 9, A or B.
  Result.Bytes[8] = (Result.Bytes[8] & 0x3F) | 0x80;
  return Result;
}

namespace {
// Bytes per group of the text form, 16 in total. With 32 hex digits, 4 hyphens and 2 braces the
// text is 38 characters long.
constexpr int GuidGroups[] = {4, 2, 2, 2, 6};

int HexValue(char C) {
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  return -1;
}
} // namespace

TGuid TGuid::FromString(const std::string &Text) {
  auto Fail = [&Text]() -> TGuid {
    throw std::invalid_argument("'" + Text + "' is not a valid GUID value");
  };
  // The fixed length keeps every index used below inside the text. Braces are required, and hex
  // digits may be in either case.
  if (Text.size() != 38 || Text.front() != '{' || Text.back() != '}')
    return Fail();
  TGuid Result;
  size_t Pos = 1, Byte = 0;
  for (int Group = 0; Group < 5; ++Group) {
    if (Group > 0 && Text[Pos++] != '-')
      return Fail();
    for (int I = 0; I < GuidGroups[Group]; ++I, Pos += 2) {
      int High = HexValue(Text[Pos]), Low = HexValue(Text[Pos + 1]);
      if (High < 0 || Low < 0)
        return Fail();
      Result.Bytes[Byte++] = static_cast<uint8_t>(High * 16 + Low);
    }
  }
  return Result;
}

std::string TGuid::ToString() const {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Text = "{";
  size_t Byte = 0;
  for (int Group = 0; Group < 5; ++Group) {
    if (Group > 0)
      Text += '-';
    for (int I = 0; I < GuidGroups[Group]; ++I, ++Byte) {
      Text += Digits[Bytes[Byte] >> 4];
      Text += Digits[Bytes[Byte] & 0x0F];
    }
  }
  return Text + "}";
}

bool TGuid::IsEmpty() const {
  for (uint8_t B : Bytes)
    if (B != 0)
      return false;
  return true;
}

TJsonObject ParseJsonText(const std::string &Text) {
  // The callback sees each array and object as it starts, with the number of levels
  // around it; the parser itself keeps its levels on the heap.
  const TJsonObject::parser_callback_t Bound = [](int Depth, TJsonObject::parse_event_t Event,
                                                  TJsonObject &) {
    // The outermost array or object has Depth 0, so exactly MaxJsonDepth levels are accepted and
    // the next one throws while parsing is still under way.
    if ((Event == TJsonObject::parse_event_t::array_start ||
         Event == TJsonObject::parse_event_t::object_start) &&
        Depth >= MaxJsonDepth)
      throw TJsonObject::parse_error::create(
          101, 0, Format("JSON text is nested deeper than %d levels", MaxJsonDepth), nullptr);
    return true;
  };
  return TJsonObject::parse(Text, Bound);
}

TManagedItem::TManagedItem() : FGuid(TGuid::NewGuid()) {}

void TManagedItem::ReadFields(const TJsonObject &Json) {
  auto It = Json.find("guid");
  if (It == Json.end())
    throw std::invalid_argument("Value 'guid' not found");
  if (!It->is_string())
    throw std::invalid_argument("Value 'guid' is not a string");
  // Assigned only after the text has been parsed, so the item keeps its GUID when reading fails.
  FGuid = TGuid::FromString(It->get<std::string>());
}

void TManagedItem::WriteFields(TJsonObject &Json) const {
  Json["guid"] = FGuid.ToString();
}

std::string FormatAppVersion(int Major, int Minor, int Release, int Build) {
  std::string Text =
      std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Release);
  if (Build != 0)
    Text += " build " + std::to_string(Build);
  return Text;
}

std::string GetAppVersion() {
  return FormatAppVersion(VTR_VERSION_MAJOR, VTR_VERSION_MINOR, VTR_VERSION_PATCH,
                          VTR_BUILD_NUMBER);
}

std::string Format(const char *Fmt, ...) {
  va_list Args, Copy;
  va_start(Args, Fmt);
  // Formatting uses up an argument list, and two passes are needed: one to measure the length, one
  // to write. A negative length, meaning an error, gives an empty string.
  va_copy(Copy, Args);
  int Length = std::vsnprintf(nullptr, 0, Fmt, Copy);
  va_end(Copy);
  std::string Text(Length > 0 ? static_cast<size_t>(Length) : 0, '\0');
  if (Length > 0)
    std::vsnprintf(Text.data(), Text.size() + 1, Fmt, Args);
  va_end(Args);
  return Text;
}

namespace {

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

char LowerAscii(char C) {
  return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

// Compares the digit runs starting at A[I] and B[J] by value and advances both indices.
int CompareDigitRuns(const std::string &A, size_t &I, const std::string &B, size_t &J) {
  // Leading zeros do not count, but the last digit stays, so "000" is compared as "0".
  while (I < A.size() && A[I] == '0' && I + 1 < A.size() && IsDigit(A[I + 1]))
    ++I;
  while (J < B.size() && B[J] == '0' && J + 1 < B.size() && IsDigit(B[J + 1]))
    ++J;
  size_t EndA = I, EndB = J;
  while (EndA < A.size() && IsDigit(A[EndA]))
    ++EndA;
  while (EndB < B.size() && IsDigit(B[EndB]))
    ++EndB;
  int Result = 0;
  // Without leading zeros the longer run is the larger number, and runs of equal length compare
  // digit by digit: 12 is above 9. Nothing is converted to an integer, so long runs cannot
  // overflow.
  if (EndA - I != EndB - J)
    Result = EndA - I < EndB - J ? -1 : 1;
  else
    Result = A.compare(I, EndA - I, B, J, EndB - J);
  I = EndA;
  J = EndB;
  return Result < 0 ? -1 : (Result > 0 ? 1 : 0);
}

} // namespace

// Puts "eth2" before "eth10" and ignores the case of ASCII letters. A result of 0 does not mean
// identical strings: "a01" and "A1" compare as equal.
int CompareNatural(const std::string &A, const std::string &B) {
  size_t I = 0, J = 0;
  while (I < A.size() && J < B.size()) {
    if (IsDigit(A[I]) && IsDigit(B[J])) {
      if (int Result = CompareDigitRuns(A, I, B, J))
        return Result;
      continue;
    }
    unsigned char CA = static_cast<unsigned char>(LowerAscii(A[I]));
    unsigned char CB = static_cast<unsigned char>(LowerAscii(B[J]));
    if (CA != CB)
      return CA < CB ? -1 : 1;
    ++I;
    ++J;
  }
  // One text is the beginning of the other here, and the shorter comes first.
  if (I < A.size())
    return 1;
  if (J < B.size())
    return -1;
  return 0;
}

std::string DurationText(int64_t Seconds) {
  if (Seconds < 0)
    return {};
  if (Seconds == 0)
    return "0 sec";
  const int64_t Parts[3] = {Seconds / 3600, Seconds / 60 % 60, Seconds % 60};
  const char *Units[3] = {"hr", "min", "sec"};
  // Two significant digits are shown across all units. 5025 seconds are 1 hr 23 min 45 sec: the
  // hour uses one digit, the minutes are cut to 20 and nothing is left for the seconds, giving "1
  // hr 20 min".
  int Budget = 2;
  std::string Text;
  for (int K = 0; K < 3 && Budget > 0; ++K) {
    int64_t Value = Parts[K];
    if (Text.empty() && Value == 0)
      continue; // leading zero units carry no significant digit
    int Digits = 1;
    for (int64_t V = Value; V >= 10; V /= 10)
      ++Digits;
    // Keep only the digits that are still significant, cutting the rest.
    int64_t Cut = 1;
    for (int Digit = Budget; Digit < Digits; ++Digit)
      Cut *= 10;
    Value = Value / Cut * Cut;
    // A zero between units uses up its digit although it is not printed, so 3605 seconds give "1
    // hr" and not "1 hr 5 sec".
    Budget -= Digits;
    if (Value == 0)
      continue;
    if (!Text.empty())
      Text += ' ';
    Text += std::to_string(Value) + ' ' + Units[K];
  }
  return Text;
}
