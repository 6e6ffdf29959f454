// The recipient lists of alert e-mails and the configuration: which addresses reach
// the relay as SMTP commands.

#include "Core.MailAddress.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

// Each row goes through CheckMailRecipients whole, so one bad entry refuses the entire list. The
// expected text is the exact message, which repeats the offending address. The row with an
// embedded NUL gives its length explicitly, because a string built from the bare literal would end
// at the NUL and never test it.
TEST(MailRecipients, OnlyMailboxesWithoutControlCharactersAndAtMostTwenty) {
  std::string Twenty, TwentyOne;
  // Entries 0 to 19 go to Twenty and entry 20 alone to TwentyOne, until the line after the loop
  // puts the other twenty in front of it.
  for (int I = 0; I < 21; ++I)
    (I < 20 ? Twenty : TwentyOne) += "ops" + std::to_string(I) + "@example.org;";
  TwentyOne = Twenty + TwentyOne;
  struct {
    std::string Target;
    std::string Refusal; // empty: accepted
  } Cases[] = {
      {"ops@example.org", ""},
      {"first.last+tag@mail.example.org; \"Night, Shift\" <night@example.org>", ""},
      {"J\xC3\xBCrgen <j@example.org>, <a@[127.0.0.1]>, b@[IPv6:::1]", ""},
      {"\"quoted local\"@example.org, x!#$%&'*/=?^_`{|}~-@localhost", ""},
      {"", ""},
      {Twenty, ""},
      {TwentyOne, "Too many e-mail recipients: 21 (at most 20)"},
      {"a@example.org\r\nRCPT TO:<evil@example.org>",
       "The e-mail recipients hold a control character"},
      {"a@example.org\n", "The e-mail recipients hold a control character"},
      {std::string("a@exa\0mple.org", 15), "The e-mail recipients hold a control character"},
      {"a@example.org\x7f", "The e-mail recipients hold a control character"},
      {"no at sign", "Invalid e-mail address: no at sign"},
      {"two words@example.org", "Invalid e-mail address: two words@example.org"},
      {"a@b@example.org", "Invalid e-mail address: a@b@example.org"},
      {".a@example.org", "Invalid e-mail address: .a@example.org"},
      {"a..b@example.org", "Invalid e-mail address: a..b@example.org"},
      {"a@-example.org", "Invalid e-mail address: a@-example.org"},
      {"a@example..org", "Invalid e-mail address: a@example..org"},
      {"a@", "Invalid e-mail address: a@"},
      {"@example.org", "Invalid e-mail address: @example.org"},
      {"a@[999.1.1.1]", "Invalid e-mail address: a@[999.1.1.1]"},
      {"J\xC3\xBCrgen@example.org", "Invalid e-mail address: J\xC3\xBCrgen@example.org"},
      {"Ops <a@example.org> <evil@example.org>",
       "Invalid e-mail address: Ops <a@example.org> <evil@example.org>"},
      {"<a@example.org> trailing", "Invalid e-mail address: <a@example.org> trailing"},
      {"a@example.org>", "Invalid e-mail address: a@example.org>"},
      {std::string(65, 'a') + "@example.org",
       "Invalid e-mail address: " + std::string(65, 'a') + "@example.org"},
  };
  // An accepted list reaches the EXPECT_EQ inside the try, which fails if a refusal was expected.
  // A refused one is compared in the handler, where an empty Refusal fails as well. An exception
  // of another type is not caught here and fails the test.
  for (const auto &C : Cases) {
    try {
      CheckMailRecipients(C.Target);
      EXPECT_EQ(C.Refusal, "") << "accepted: " << C.Target;
    } catch (const std::invalid_argument &E) {
      EXPECT_EQ(E.what(), C.Refusal) << C.Target;
    }
  }
}

TEST(MailRecipients, EntriesSplitOutsideQuotesAndBracketsOnly) {
  // The address comes out without the display name and without the blanks inside the angle
  // brackets.
  EXPECT_EQ(MailAddressOf(" J\xC3\xBCrgen < j@example.org > "), "j@example.org");
  // The semicolon separates entries and the blanks around them are dropped, while the comma inside
  // the quotes leaves "Night, Shift" in one piece.
  EXPECT_EQ(
      MailAddressEntries(" Ops <ops@example.org> ;\"Night, Shift\" <n@example.org>"),
      (std::vector<std::string>{"Ops <ops@example.org>", "\"Night, Shift\" <n@example.org>"}));
}
