/*
 * Runs texts through ParseContractSpeeds and back through ContractSpeedsText, in the order
 * maximum, normally available, minimum. A gap at the front or in the middle keeps its slash while
 * a trailing one is dropped, and the speeds may not rise from left to right.
 */
#include "GUI.Report.Contract.h"

#include <gtest/gtest.h>
#include <stdexcept>

TEST(ContractSpeeds, TextRoundTripsAndRefusesWhatIsNoContract) {
  struct TCase {
    const char *Text;
    const char *Normalised; // nullptr: refused
  };
  const TCase Cases[] = {
      {"", ""},
      {"250/200/100", "250/200/100"},
      {" 250 / 200 / 100 ", "250/200/100"},
      {"250", "250"},
      {"250//100", "250//100"},
      {"/200", "/200"},
      {"12.5/10/", "12.5/10"},
      {"100/120", nullptr},   // normally available above the maximum
      {"100//150", nullptr},  // minimum above the maximum
      {"100/80/90", nullptr}, // minimum above the normally available
      {"0", nullptr},
      {"-5", nullptr},
      {"fast", nullptr},
      {"1/2/3/4", nullptr},
  };
  for (const TCase &C : Cases) {
    if (!C.Normalised) {
      EXPECT_THROW(ParseContractSpeeds(C.Text), std::invalid_argument) << C.Text;
      continue;
    }
    EXPECT_EQ(ContractSpeedsText(ParseContractSpeeds(C.Text)), C.Normalised) << C.Text;
  }
}
