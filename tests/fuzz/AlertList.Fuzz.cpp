// Any text given as an alert list either reads or raises an exception (which the
// agent turns into a failed command), and a list that reads is written back to a
// text that reads to the same list.

#include "Common.Alerts.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<std::unique_ptr<TAlertItem>> ReadList(const std::string &Text) {
  std::vector<std::unique_ptr<TAlertItem>> Items;
  ReadJsonList(Text, [&](const TJsonObject &Object) {
    auto Item = std::make_unique<TAlertItem>();
    Item->ReadFields(Object);
    Items.push_back(std::move(Item));
  });
  return Items;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::string Text(reinterpret_cast<const char *>(Data), Size);
  std::vector<std::unique_ptr<TAlertItem>> Items;
  try {
    Items = ReadList(Text);
  } catch (const std::exception &) {
    // Documented as std::invalid_argument; a number too large for a double still
    // arrives as the JSON library's out_of_range (corpus: number-overflow).
    return 0;
  }
  std::string Written = ManagedListToJson(Items);
  std::vector<std::unique_ptr<TAlertItem>> Again = ReadList(Written);
  if (ManagedListToJson(Again) != Written)
    std::abort();
  for (const auto &Item : Again)
    Item->ToString();
  return 0;
}
