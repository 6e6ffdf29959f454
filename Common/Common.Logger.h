#pragma once

#include "General.DateTime.h"

#include <cstdint>
#include <string>

// Journal entry types as stored in EVENT.MESSAGE_TYPE (a fatal entry is stored as 0).
enum TLogType : uint8_t { ltError = 0, ltWarning = 1, ltInformation = 2, ltFatal = 3 };

// One journal entry.
class TCommonLogItem {
public:
  TCommonLogItem() = default;
  TCommonLogItem(std::string Text, TDateTime Time, uint8_t Type)
      : FMessageText(std::move(Text)), FMessageTime(Time), FMessageType(Type) {}
  virtual ~TCommonLogItem() = default;

  const std::string &MessageText() const { return FMessageText; }
  TDateTime MessageTime() const { return FMessageTime; }
  uint8_t MessageType() const { return FMessageType; }
  void SetMessageType(uint8_t Value) { FMessageType = Value; }

protected:
  std::string FMessageText;
  TDateTime FMessageTime = 0;
  uint8_t FMessageType = ltError;
};
