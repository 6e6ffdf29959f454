#include "Common.Types.h"

#include <iostream>

int main() {
  std::cout << "vtragent " << GetAppVersion() << "\n";
  return 0;
}
