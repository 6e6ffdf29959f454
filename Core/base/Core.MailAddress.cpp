/*
 * Splits a recipient text into entries, takes the address out of each and checks it against the
 * mailbox syntax. CheckMailRecipients and MailAddresses both go through MailAddressEntries and
 * MailAddressOf, so the addresses checked are the ones returned for the same text. MailAddresses
 * itself checks no syntax, so a caller that needs valid mailboxes must run CheckMailRecipients
 * first.
 */
#include "Core.MailAddress.h"

#include "Common.Types.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace {

const char *const AtextSymbols = "!#$%&'*+-/=?^_`{|}~";

bool IsAtext(char C) {
  return std::isalnum(static_cast<unsigned char>(C)) || std::strchr(AtextSymbols, C) != nullptr;
}

// Dot-string: atoms of atext joined by single dots.
bool IsDotString(std::string_view Text) {
  if (Text.empty() || Text.front() == '.' || Text.back() == '.' ||
      Text.find("..") != std::string_view::npos)
    return false;
  return std::all_of(Text.begin(), Text.end(), [](char C) { return C == '.' || IsAtext(C); });
}

// Quoted-string: printable ASCII inside double quotes, '"' and '\' only escaped.
bool IsQuotedString(std::string_view Text) {
  if (Text.size() < 2 || Text.front() != '"' || Text.back() != '"')
    return false;
  for (size_t I = 1; I + 1 < Text.size(); ++I) {
    char C = Text[I];
    if (C < 32 || C > 126 || C == '"')
      return false;
    // A backslash steps over the character it escapes. For the four characters "a\" the step lands
    // on the closing quote, 3 + 1 >= 4 holds, and the text is rejected as unterminated.
    if (C == '\\' && ++I + 1 >= Text.size())
      return false;
  }
  return true;
}

bool IsLetDig(char C) {
  return std::isalnum(static_cast<unsigned char>(C));
}

bool IsDomain(std::string_view Text) {
  if (Text.empty() || Text.size() > 255)
    return false;
  size_t Start = 0;
  for (;;) {
    size_t End = Text.find('.', Start);
    std::string_view Label = Text.substr(Start, End == std::string_view::npos ? End : End - Start);
    // An empty label comes from a leading, trailing or doubled dot; testing for it first also
    // keeps front() and back() defined.
    if (Label.empty() || Label.size() > 63 || !IsLetDig(Label.front()) || !IsLetDig(Label.back()))
      return false;
    for (char C : Label)
      if (!IsLetDig(C) && C != '-')
        return false;
    if (End == std::string_view::npos)
      return true;
    Start = End + 1;
  }
}

bool IsAddressLiteral(std::string_view Text) {
  if (Text.size() < 3 || Text.front() != '[' || Text.back() != ']')
    return false;
  std::string Inner(Text.substr(1, Text.size() - 2));
  unsigned char Buffer[16];
  // inet_pton needs a terminated string, hence the copy in Inner; the offset 5 skips the prefix
  // IPv6:, which must match in exactly this case.
  if (Inner.rfind("IPv6:", 0) == 0)
    return ::inet_pton(AF_INET6, Inner.c_str() + 5, Buffer) == 1;
  return ::inet_pton(AF_INET, Inner.c_str(), Buffer) == 1;
}

// Mailbox = Local-part "@" ( Domain / address-literal ), within the length limits.
bool IsMailbox(std::string_view Address) {
  // The last @ separates the parts, as a quoted local part may hold one itself. An unquoted one
  // there fails IsDotString.
  size_t At = Address.rfind('@');
  if (At == std::string_view::npos || Address.size() > 254)
    return false;
  std::string_view Local = Address.substr(0, At), Domain = Address.substr(At + 1);
  return Local.size() <= 64 && (IsDotString(Local) || IsQuotedString(Local)) &&
         (IsDomain(Domain) || IsAddressLiteral(Domain));
}

bool HasControlCharacter(const std::string &Text) {
  return std::any_of(Text.begin(), Text.end(),
                     [](char C) { return static_cast<unsigned char>(C) < 32 || C == 127; });
}

} // namespace

std::string TrimBlanks(const std::string &Text) {
  size_t First = Text.find_first_not_of(" \t");
  if (First == std::string::npos)
    return {};
  size_t Last = Text.find_last_not_of(" \t");
  return Text.substr(First, Last - First + 1);
}

std::vector<std::string> MailAddressEntries(const std::string &Target) {
  std::vector<std::string> Entries;
  std::string Entry;
  bool InQuotes = false, InBrackets = false;
  for (char C : Target) {
    // Quotes count only outside brackets, and brackets only outside quotes. So "x, y" <p>; r
    // splits at the semicolon alone, while a quote or bracket that is never closed keeps the rest
    // of the text in one entry.
    if (C == '"' && !InBrackets)
      InQuotes = !InQuotes;
    else if (C == '<' && !InQuotes)
      InBrackets = true;
    else if (C == '>' && !InQuotes)
      InBrackets = false;
    if ((C == ',' || C == ';') && !InQuotes && !InBrackets) {
      Entries.push_back(TrimBlanks(Entry));
      Entry.clear();
    } else {
      Entry += C;
    }
  }
  // The last entry has no separator behind it. The text a,,b; yields a, empty, b and empty, and
  // the erase leaves a and b.
  Entries.push_back(TrimBlanks(Entry));
  std::erase_if(Entries, [](const std::string &E) { return E.empty(); });
  return Entries;
}

std::string MailAddressOf(const std::string &Entry) {
  size_t Open = Entry.rfind('<');
  size_t Close = Entry.rfind('>');
  // Empty brackets give an empty address, which CheckMailRecipients rejects and MailAddresses
  // leaves out.
  if (Open != std::string::npos && Close != std::string::npos && Close > Open)
    return TrimBlanks(Entry.substr(Open + 1, Close - Open - 1));
  return TrimBlanks(Entry);
}

// An empty Target holds no entries and passes; a caller that needs a recipient must test for that
// itself.
void CheckMailRecipients(const std::string &Target) {
  if (HasControlCharacter(Target))
    throw std::invalid_argument("The e-mail recipients hold a control character");
  std::vector<std::string> Entries = MailAddressEntries(Target);
  if (Entries.size() > MaxMailRecipients)
    throw std::invalid_argument(
        Format("Too many e-mail recipients: %zu (at most %zu)", Entries.size(), MaxMailRecipients));
  for (const std::string &Entry : Entries) {
    // One address per entry: a display name may not hide a second one.
    auto Opens = std::count(Entry.begin(), Entry.end(), '<');
    auto Closes = std::count(Entry.begin(), Entry.end(), '>');
    // A closing bracket must end the entry, so no text can follow the address. Entries are never
    // empty here, which back() relies on.
    if (Opens != Closes || Opens > 1 || (Opens == 1 && Entry.back() != '>') ||
        !IsMailbox(MailAddressOf(Entry)))
      throw std::invalid_argument(Format("Invalid e-mail address: %s", Entry.c_str()));
  }
}

std::vector<std::string> MailAddresses(const std::string &Target) {
  std::vector<std::string> Addresses;
  for (const std::string &Entry : MailAddressEntries(Target)) {
    std::string Address = MailAddressOf(Entry);
    if (!Address.empty())
      Addresses.push_back(Address);
  }
  return Addresses;
}
